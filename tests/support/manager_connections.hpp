// Connections to the service manager's socket held by a process of another
// account, as a second local user would hold them: each opened and left
// quiet (or with part of a request sent), optionally reopened the moment the
// manager answers or drops it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <thread>

namespace tarnwick::testing {

class ManagerConnections {
 public:
  // Returns once every connection has been made (each connect returned, so
  // the manager takes them in this order, before any made later). `partial`
  // is sent on each; nothing leaves them quiet.
  ManagerConnections(uid_t uid, std::size_t count, bool reopen = false, std::string partial = {});
  // Closes them all and waits for the process to end.
  ~ManagerConnections();
  ManagerConnections(const ManagerConnections&) = delete;
  ManagerConnections& operator=(const ManagerConnections&) = delete;

  // Without `reopen`, one character for each connection, in order: '.' open
  // and unanswered, 'B' answered busy, 'x' closed without an answer, '?'
  // answered otherwise.
  std::string states();
  // With `reopen`, how many connections have been made again so far.
  std::size_t reopened();

 private:
  std::string ask(char command);
  void end();

  int command_ = -1;
  int reply_ = -1;
  std::thread child_;
};

}  // namespace tarnwick::testing
