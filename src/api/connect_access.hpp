// Connecting this user to a remote server: proving an access key over a
// pinned connection and saving it only once the server accepts it; the
// status of a saved connection; listing and forgetting saved ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::api {

struct ConnectionStatus {
  std::string destination;  // "https://host[:port]/"
  // What is wrong and what to do; none when nothing is.
  std::optional<std::string> problem;
  bool credentials_saved = false;
  // The access check completed over a verified connection.
  bool reachable = false;
  // The server's verdict on the saved key; none without one, or when the
  // check did not complete.
  std::optional<bool> accepted;
};

// The secret leaves the machine only over a connection whose certificate
// matches the key's fingerprint; nothing is saved unless the server
// accepts the key.
core::Result<ConnectionStatus> connect_access(std::string_view server, std::string_view key_text);
// Reachability problems are reported inside the status, not as an error.
core::Result<ConnectionStatus> report_access_status(std::string_view server);
// The saved destinations in ascending byte order, each checked to be a
// normalized destination.
core::Result<std::vector<std::string>> list_saved_destinations();
// Forgets the saved key without contacting the server.
core::Status disconnect_access(std::string_view server);

}  // namespace tarnwick::api
