// The live record of the requests in progress that work on one pool, kept
// in memory for the map page: one registry per server, shared by both
// listeners, and one shared context per tracked request whose record lasts
// until the last of its owners (the recording layer, the handler, a
// streamed reply body) lets go of it.
//
// Everything here works on plain request facts; the recording layer of the
// HTTP server gathers them from its request and calls in.
//
// A request's record costs it no lock and, once its thread has made and
// freed one before, no heap allocation: it goes into a slot of the
// registry claimed with one atomic exchange, whose texts keep their buffers
// from one request to the next, and its context's block is reused by the
// thread that freed it. Only when every slot is taken does a record go into
// a map under the registry's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/thread.hpp"

namespace tarnwick::activity {

// The public description of one request.
struct Entry {
  std::string kind;  // "mcp", "browser" or "native"
  std::optional<std::string> peer_ip;
  std::optional<std::string> user_agent;
  std::optional<std::string> operation;
  // Set only by local file observation, which this platform does not offer.
  std::optional<std::uint32_t> pid;
  std::optional<std::string> command;
  bool operator==(const Entry&) const = default;
};

struct ActivityRecord {
  std::uint64_t id = 0;
  std::string pool;  // without a trailing ".tarnwick"
  std::chrono::steady_clock::time_point started;
  Entry entry;
};

class RequestActivity;
struct RequestFacts;

// The server's one registry; created empty at start-up.
class ActivityRegistry {
 public:
  // Records beyond this many at once go into the map.
  static constexpr std::size_t kSlots = 256;
  ActivityRegistry();
  ~ActivityRegistry();
  ActivityRegistry(const ActivityRegistry&) = delete;
  ActivityRegistry& operator=(const ActivityRegistry&) = delete;

  // The records in recording order (a copy).
  std::vector<ActivityRecord> records() const;

  struct Slot;  // one record's place, defined with the registry's code

 private:
  friend class RequestActivity;
  friend void record_activity_texts(RequestActivity& activity, std::string_view pool, std::string_view method,
                                    std::string_view operation);
  friend std::shared_ptr<RequestActivity> begin_request_activity(const std::shared_ptr<ActivityRegistry>& registry,
                                                                 const RequestFacts& facts);
  friend nlohmann::json snapshot_activity(const ActivityRegistry& registry, const std::vector<std::string>& pools);
  static constexpr std::size_t kNoSlot = SIZE_MAX;

  // A free slot, claimed for its caller alone, or kNoSlot.
  std::size_t claim();
  void release(std::size_t slot);

  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> next_id_ = 0;
  // Guards only the records that found no free slot.
  mutable platform::BriefMutex mutex_;
  std::map<std::uint64_t, ActivityRecord> records_;
};

// The shared context of one tracked request; hold it in a shared_ptr.
// Its record, once made, is removed when the context is destroyed, that is
// when its last owner lets go.
class RequestActivity {
 public:
  // The request's details go into `slot` of the registry, claimed for it,
  // or with kNoSlot into this context until it is recorded in the map.
  RequestActivity(std::shared_ptr<ActivityRegistry> registry, std::size_t slot)
      : registry_(std::move(registry)), slot_(slot) {}
  RequestActivity(const RequestActivity&) = delete;
  RequestActivity& operator=(const RequestActivity&) = delete;
  ~RequestActivity();

  Entry entry_template() const;
  std::optional<std::uint64_t> recorded_id() const;

 private:
  friend std::shared_ptr<RequestActivity> begin_request_activity(const std::shared_ptr<ActivityRegistry>& registry,
                                                                 const RequestFacts& facts);
  friend void record_activity_texts(RequestActivity& activity, std::string_view pool, std::string_view method,
                                    std::string_view operation);

  std::shared_ptr<ActivityRegistry> registry_;
  std::size_t slot_;
  Entry overflow_;  // the details when no slot was free
  // Not yet recorded, being recorded (its recorder publishes it), recorded.
  static constexpr int kUnrecorded = 0, kRecording = 1, kRecorded = 2;
  std::atomic<int> recording_ = kUnrecorded;
  std::uint64_t recorded_id_ = 0;  // set before recording_ becomes kRecorded
};

// Records the request with the operation `method`, a space and `operation`
// (`operation` alone when `method` is empty), once, as
// record_request_activity does; the texts are copied into the record.
void record_activity_texts(RequestActivity& activity, std::string_view pool, std::string_view method,
                           std::string_view operation);

// Records the request once: a second call for the same context does
// nothing. Cannot fail.
void record_request_activity(RequestActivity& activity, std::string pool, std::string operation);

// What the recording layer knows of a request before its handler runs.
struct RequestFacts {
  std::string_view method;          // as on the request line
  std::string_view route_template;  // the matched route; empty when none matched
  bool has_origin = false;          // any `origin` header
  std::optional<std::string_view> first_cookie;      // the first `cookie` header
  std::optional<std::string_view> first_user_agent;  // the first `user-agent` header
  std::optional<std::string> peer_ip;                // the peer's address in its standard text
};

// Whether requests of this route template are tracked at all.
bool is_tracked_route(std::string_view route_template);
// "mcp", "browser" or "native", the first rule that applies.
std::string classify_request_kind(std::string_view route_template, bool has_origin,
                                  std::optional<std::string_view> first_cookie);
// The header value when every byte is a tab or printable ASCII.
std::optional<std::string> activity_user_agent(std::optional<std::string_view> header);
// The method, one space, the route template.
std::string activity_operation(std::string_view method, std::string_view route_template);

// The context of a tracked request, or null for an untracked one (which
// costs only the template comparison).
std::shared_ptr<RequestActivity> begin_request_activity(const std::shared_ptr<ActivityRegistry>& registry,
                                                        const RequestFacts& facts);
// The recording the layer makes before the handler runs: nothing for
// "/mcp" (its handler records) or when the path parameters did not decode
// (`decoded_pool` holds the decoded "pool" parameter, if the route has one).
void record_route_activity(RequestActivity& activity, std::string_view method, std::string_view route_template,
                           std::optional<std::string_view> decoded_pool, bool params_decoded);

// The JSON object of one entry: `kind` and each present optional field.
nlohmann::json serialize_activity_entry(const Entry& entry);
// The reply of GET /v0/ui/activity for these pool names.
nlohmann::json snapshot_activity(const ActivityRegistry& registry, const std::vector<std::string>& pools);
// The blocking job behind that route: the pools of the directory, then the
// snapshot over their names; the listing's error unchanged.
core::Result<nlohmann::json> activity_snapshot_job(const std::filesystem::path& pool_dir,
                                             const ActivityRegistry& registry);

}  // namespace tarnwick::activity
