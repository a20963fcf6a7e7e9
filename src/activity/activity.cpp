/*
 * Keeps a live list of the tracked requests and turns it into a JSON snapshot grouped by pool.
 * begin_request_activity classifies a request and stores its details in a claimed slot, or in the
 * context itself when no slot is free; record_activity_texts then adds the id, pool and operation
 * and makes the record visible; destroying the context takes it away. A slot so passes from free
 * to claimed to live and back, with the snapshots copying it counted in the same atomic word,
 * which lets owners and readers share it without a lock. snapshot_activity reads slots and
 * overflow map together through records().
 */
#include "activity/activity.hpp"

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

#include "api/client.hpp"
#include "core/utf8.hpp"
#include "platform/machine_name.hpp"

namespace tarnwick::activity {
using core::PoolInfo;
using core::Result;
using core::fail;
using core::is_valid_utf8;

using api::LocalClient;

namespace {

constexpr std::string_view kPoolSuffix = ".tarnwick";
constexpr std::string_view kSessionCookie = "tarnwick_session";

// Text that passes is plain ASCII and so valid UTF-8, which lets a user agent go into the JSON
// reply as it stands. Empty text passes.
bool tab_or_printable(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Whether the header names the session cookie; its value is not examined.
bool names_session_cookie(std::string_view header) {
  // A header with any other byte counts as naming no cookie at all, even if the session cookie
  // stands in it.
  if (!tab_or_printable(header)) return false;
  while (true) {
    auto semicolon = header.find(';');
    std::string_view part = trim(header.substr(0, semicolon));
    // Without a '=' find gives npos and the whole part is taken as the name. In "a=1;
    // tarnwick_session=x" the first part yields "a", the second, once trimmed, yields the session
    // name and matches.
    if (part.substr(0, part.find('=')) == kSessionCookie) return true;
    if (semicolon == std::string_view::npos) return false;
    header.remove_prefix(semicolon + 1);
  }
}

// The order of the tests decides: "/mcp" stays "mcp" even with an Origin header, and
// "/v0/ui/pools/:pool/events" is "browser" without Origin or cookie. The view returned points at a
// string literal, so it outlives the arguments.
std::string_view request_kind(std::string_view route_template, bool has_origin,
                              std::optional<std::string_view> first_cookie) {
  if (route_template == "/mcp") return "mcp";
  if (route_template.size() > 6 && route_template.starts_with("/v0/ui/")) return "browser";
  if (has_origin) return "browser";
  if (first_cookie && names_session_cookie(*first_cookie)) return "browser";
  return "native";
}

// Blocks of one type that each thread keeps for reuse once freed: a
// request's context is made and freed without the heap once its thread
// has freed one (a block freed on another thread stays there).
template <class T>
struct KeptBlocks {
  // The link is written into the freed block itself, so the list needs no memory of its own. This
  // relies on T being at least as large and as strictly aligned as a pointer.
  struct Node {
    Node* next;
  };
  // Bounds what a thread can hoard when it frees more contexts than it makes, as happens when they
  // are begun on other threads.
  static constexpr std::size_t kKept = 64;
  Node* head = nullptr;
  std::size_t count = 0;
  ~KeptBlocks() {
    while (head) std::allocator<T>().deallocate(reinterpret_cast<T*>(std::exchange(head, head->next)), 1);
    count = SIZE_MAX;  // what is freed after this goes back to the heap
  }
  // One list per thread and block type, so taking and returning blocks needs no synchronisation.
  static KeptBlocks& mine() {
    thread_local KeptBlocks blocks;
    return blocks;
  }
};

// Allocator over KeptBlocks. allocate_shared rebinds it to its own internal type, which holds the
// context along with the reference counts, so the kept blocks are of that type's size and not of
// RequestActivity's.
template <class T>
struct Recycling {
  using value_type = T;
  Recycling() = default;
  template <class U>
  Recycling(const Recycling<U>&) {}
  T* allocate(std::size_t n) {
    KeptBlocks<T>& kept = KeptBlocks<T>::mine();
    // Just single objects are recycled; an array request or an empty list falls through to the
    // heap.
    if (n != 1 || !kept.head) return std::allocator<T>().allocate(n);
    --kept.count;
    return reinterpret_cast<T*>(std::exchange(kept.head, kept.head->next));
  }
  void deallocate(T* p, std::size_t n) {
    KeptBlocks<T>& kept = KeptBlocks<T>::mine();
    if (n != 1 || kept.count >= KeptBlocks<T>::kKept) return std::allocator<T>().deallocate(p, n);
    ++kept.count;
    kept.head = ::new (static_cast<void*>(p)) typename KeptBlocks<T>::Node{kept.head};
  }
  // Instances hold no state, so a block taken through one may be freed through any other, on
  // whatever thread the last owner runs.
  friend bool operator==(const Recycling&, const Recycling&) { return true; }
};

}  // namespace

// ---- registry and contexts -----------------------------------------------------

// One record's place. Its owner writes it while it is claimed, then
// publishes it; a snapshot copies it only while live, counted in `state`,
// and its owner frees it only once no snapshot is copying it. The texts
// keep their buffers for the next request that claims the slot.
struct alignas(64) ActivityRegistry::Slot {
  // The low two bits hold the phase and the rest count copiers in steps of 4: a live slot with two
  // snapshots on it reads 2 + 4 + 4 = 10, and 10 & kPhase gives 2 again.
  static constexpr std::uint32_t kFree = 0, kClaimed = 1, kLive = 2, kPhase = 3, kCopier = 4;
  std::atomic<std::uint32_t> state{kFree};  // the phase, and kCopier for each snapshot copying it
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point started;
  std::string kind, peer_ip, user_agent, operation, pool;
  bool has_peer_ip = false;
  bool has_user_agent = false;

  // The flags, not the texts, say whether an address or agent is present, since an absent address
  // leaves the previous request's text in the buffer.
  Entry entry(bool with_operation) const {
    Entry out;
    out.kind = kind;
    if (has_peer_ip) out.peer_ip = peer_ip;
    if (has_user_agent) out.user_agent = user_agent;
    if (with_operation) out.operation = operation;
    return out;
  }
};

namespace {
// Calls `copy(slot)` for each live slot while it is held for copying.
template <class Copy>
void copy_live(ActivityRegistry::Slot* slots, std::size_t count, Copy copy) {
  using Slot = ActivityRegistry::Slot;
  for (std::size_t i = 0; i < count; ++i) {
    Slot& slot = slots[i];
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    while ((state & Slot::kPhase) == Slot::kLive) {
      // Adding a copier succeeds only if the state is still the one just tested. A failed exchange
      // loads the current state, and the loop tests its phase again, so a slot freed in between is
      // passed over.
      if (!slot.state.compare_exchange_weak(state, state + Slot::kCopier, std::memory_order_acquire)) continue;
      copy(static_cast<const Slot&>(slot));
      // The release order makes the copy's reads finish before the owner, which loads the state
      // with acquire in release(), can free the slot for rewriting.
      slot.state.fetch_sub(Slot::kCopier, std::memory_order_release);
      break;
    }
  }
}
}  // namespace

// Defined here because the slot array can be created and destroyed only where Slot is a complete
// type.
ActivityRegistry::ActivityRegistry() : slots_(std::make_unique<Slot[]>(kSlots)) {}
ActivityRegistry::~ActivityRegistry() = default;

std::size_t ActivityRegistry::claim() {
  // Each thread looks on from where it last found one, apart from the others.
  static std::atomic<std::size_t> spread{0};
  // Threads start 17 places apart, at 0, 17, 34 and so on, so they seldom contend for the same
  // slots.
  thread_local std::size_t next = spread.fetch_add(17, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kSlots; ++i) {
    const std::size_t at = (next + i) % kSlots;
    std::uint32_t free = Slot::kFree;
    // The relaxed load passes over taken slots without the cost of an atomic write. The exchange
    // decides, and its acquire order pairs with release(), so the previous owner's writes to the
    // texts are visible before they are reused.
    if (slots_[at].state.load(std::memory_order_relaxed) == Slot::kFree &&
        slots_[at].state.compare_exchange_strong(free, Slot::kClaimed, std::memory_order_acquire)) {
      next = at + 1;
      return at;
    }
  }
  return kNoSlot;
}

// Takes a slot from claimed or live to free, so it also serves a request that was never recorded.
void ActivityRegistry::release(std::size_t at) {
  Slot& slot = slots_[at];
  std::uint32_t state = slot.state.load(std::memory_order_acquire);
  while (true) {
    // A snapshot copying it lets go within a few copies of text.
    if (state >= Slot::kCopier) {
      platform::cpu_relax();
      state = slot.state.load(std::memory_order_acquire);
      continue;
    }
    // Succeeds only with no copier counted; a snapshot that joins after the test changes the
    // state, and the loop goes back to waiting.
    if (slot.state.compare_exchange_weak(state, Slot::kFree, std::memory_order_acq_rel)) return;
  }
}

std::vector<ActivityRecord> ActivityRegistry::records() const {
  std::vector<ActivityRecord> out;
  copy_live(slots_.get(), kSlots, [&](const Slot& slot) {
    out.push_back(ActivityRecord{slot.id, slot.pool, slot.started, slot.entry(true)});
  });
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) out.push_back(record);
  }
  // Slots are visited by position, which says nothing about age, so the ids drawn from the shared
  // counter restore the recording order across slots and map.
  std::sort(out.begin(), out.end(), [](const ActivityRecord& a, const ActivityRecord& b) { return a.id < b.id; });
  return out;
}

RequestActivity::~RequestActivity() {
  // The last owner is going: nobody else can reach this context.
  if (slot_ != ActivityRegistry::kNoSlot) {
    registry_->release(slot_);
    return;
  }
  // An overflow context that was never recorded has nothing in the map. Otherwise the acquire load
  // makes recorded_id_ readable.
  if (recording_.load(std::memory_order_acquire) != kRecorded) return;
  // The record is freed after the lock is let go.
  std::map<std::uint64_t, ActivityRecord>::node_type gone;
  std::lock_guard lock(registry_->mutex_);
  gone = registry_->records_.extract(recorded_id_);
}

// Leaves the operation out, so it reads just the fields begin_request_activity filled in and does
// not touch the text another owner may be recording.
Entry RequestActivity::entry_template() const {
  if (slot_ == ActivityRegistry::kNoSlot) return overflow_;
  return registry_->slots_[slot_].entry(false);
}

std::optional<std::uint64_t> RequestActivity::recorded_id() const {
  if (recording_.load(std::memory_order_acquire) != kRecorded) return std::nullopt;
  return recorded_id_;
}

void record_activity_texts(RequestActivity& activity, std::string_view pool, std::string_view method,
                           std::string_view operation) {
  int unrecorded = RequestActivity::kUnrecorded;
  // Exactly one caller moves the context out of kUnrecorded; that one writes the record without
  // further exclusion.
  if (!activity.recording_.compare_exchange_strong(unrecorded, RequestActivity::kRecording,
                                                   std::memory_order_acq_rel)) {
    // Another owner records it: its record is made by the time this returns.
    while (activity.recording_.load(std::memory_order_acquire) != RequestActivity::kRecorded) {
      std::this_thread::yield();
    }
    return;
  }
  // Snapshots look records up by file stem, so "main.tarnwick" must be stored as "main" to be
  // found.
  if (pool.ends_with(kPoolSuffix)) pool.remove_suffix(kPoolSuffix.size());
  ActivityRegistry& registry = *activity.registry_;
  const std::uint64_t id = registry.next_id_.fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  auto compose = [&](std::string& out) {
    out.assign(method);
    if (!method.empty()) out += ' ';
    out += operation;
  };
  if (activity.slot_ != ActivityRegistry::kNoSlot) {
    ActivityRegistry::Slot& slot = registry.slots_[activity.slot_];
    slot.id = id;
    slot.started = now;
    slot.pool.assign(pool);
    compose(slot.operation);
    // Makes the slot visible, so it must follow every field written above. A plain store loses no
    // copier count, because copiers join only live slots.
    slot.state.store(ActivityRegistry::Slot::kLive, std::memory_order_release);
  } else {
    // The record is made before the lock is taken; the lock only links it in.
    std::map<std::uint64_t, ActivityRecord> made;
    auto& record = made.try_emplace(id, ActivityRecord{id, std::string(pool), now, activity.overflow_}).first->second;
    compose(record.entry.operation.emplace());
    std::lock_guard lock(registry.mutex_);
    // Moving the map node across allocates nothing while the mutex is held.
    registry.records_.insert(made.extract(id));
  }
  // Set before the release store below, so whoever sees kRecorded also sees the id.
  activity.recorded_id_ = id;
  activity.recording_.store(RequestActivity::kRecorded, std::memory_order_release);
}

void record_request_activity(RequestActivity& activity, std::string pool, std::string operation) {
  record_activity_texts(activity, pool, {}, operation);
}

// ---- classification ------------------------------------------------------------

bool is_tracked_route(std::string_view route_template) {
  if (route_template == "/mcp") return true;
  // "/v0/pools/:pool" has 15 characters, so anything shorter is turned away before the prefix
  // tests.
  if (route_template.size() <= 14) return false;
  return (route_template.starts_with("/v0/pools/:pool") && !route_template.ends_with("/info")) ||
         route_template == "/v0/ui/pools/:pool/events";
}

std::string classify_request_kind(std::string_view route_template, bool has_origin,
                                  std::optional<std::string_view> first_cookie) {
  return std::string(request_kind(route_template, has_origin, first_cookie));
}

std::optional<std::string> activity_user_agent(std::optional<std::string_view> header) {
  if (!header || !tab_or_printable(*header)) return std::nullopt;
  return std::string(*header);
}

std::string activity_operation(std::string_view method, std::string_view route_template) {
  std::string out(method);
  out += ' ';
  out += route_template;
  return out;
}

std::shared_ptr<RequestActivity> begin_request_activity(const std::shared_ptr<ActivityRegistry>& registry,
                                                        const RequestFacts& facts) {
  if (!is_tracked_route(facts.route_template)) return nullptr;
  // Made before a slot is claimed, so a failed allocation leaves no slot taken. Once slot_ is set,
  // the context's destructor gives the slot back on every path.
  auto made = std::allocate_shared<RequestActivity>(Recycling<RequestActivity>{}, registry,
                                                    ActivityRegistry::kNoSlot);
  const std::string_view kind = request_kind(facts.route_template, facts.has_origin, facts.first_cookie);
  const bool has_user_agent = facts.first_user_agent && tab_or_printable(*facts.first_user_agent);
  const std::string_view user_agent = has_user_agent ? *facts.first_user_agent : std::string_view();
  made->slot_ = registry->claim();
  if (made->slot_ == ActivityRegistry::kNoSlot) {
    made->overflow_.kind = kind;
    made->overflow_.peer_ip = facts.peer_ip;
    if (has_user_agent) made->overflow_.user_agent = std::string(user_agent);
    return made;
  }
  // Assigned over what the slot's last request left, into its buffers.
  ActivityRegistry::Slot& slot = registry->slots_[made->slot_];
  // The slot is still only claimed here, so snapshots pass over it while these fields are written,
  // and stay away until the request is recorded.
  slot.kind.assign(kind);
  slot.has_peer_ip = facts.peer_ip.has_value();
  if (slot.has_peer_ip) slot.peer_ip.assign(*facts.peer_ip);
  slot.has_user_agent = has_user_agent;
  slot.user_agent.assign(user_agent);
  return made;
}

void record_route_activity(RequestActivity& activity, std::string_view method, std::string_view route_template,
                           std::optional<std::string_view> decoded_pool, bool params_decoded) {
  // A context takes one record, so recording "/mcp" here would turn the handler's own later call
  // into a no-op.
  if (route_template == "/mcp" || !params_decoded || !decoded_pool) return;
  record_activity_texts(activity, *decoded_pool, method, route_template);
}

// ---- snapshot ------------------------------------------------------------------

nlohmann::json serialize_activity_entry(const Entry& entry) {
  // An absent optional field is left out of the object rather than written as null.
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = entry.kind;
  if (entry.peer_ip) out["peer_ip"] = *entry.peer_ip;
  if (entry.user_agent) out["user_agent"] = *entry.user_agent;
  if (entry.operation) out["operation"] = *entry.operation;
  if (entry.pid) out["pid"] = *entry.pid;
  if (entry.command) out["command"] = *entry.command;
  return out;
}

nlohmann::json snapshot_activity(const ActivityRegistry& registry, const std::vector<std::string>& pools) {
  nlohmann::json by_pool = nlohmann::json::object();
  for (const std::string& name : pools) {
    // Each listed pool gets its object up front, so one without requests still appears, with an
    // empty entries array.
    by_pool[name] = {{"entries", nlohmann::json::array()},
                     {"local_files",
                      {{"available", false}, {"error", "Local file observation requires macOS or Linux"}}}};
  }
  const auto now = std::chrono::steady_clock::now();
  for (const ActivityRecord& record : registry.records()) {
    auto pool = by_pool.find(record.pool);
    // A record whose pool is not among the given names is left out of the reply.
    if (pool == by_pool.end()) continue;
    nlohmann::json item = serialize_activity_entry(record.entry);
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - record.started).count();
    // The time is taken before the records are copied, so a request recorded in between can have
    // started later: a start 3 ms after `now` gives -3, which is reported as 0 instead of wrapping
    // to a huge unsigned value.
    item["age_ms"] = static_cast<std::uint64_t>(age < 0 ? 0 : age);
    (*pool)["entries"].push_back(std::move(item));
  }
  nlohmann::json hostname = nullptr;
  // Serialising a string that is not valid UTF-8 makes nlohmann::json throw by default, so such a
  // name, like a missing one, leaves the hostname null.
  if (auto name = platform::machine_name(); name && is_valid_utf8(*name)) hostname = *name;
  return {{"hostname", std::move(hostname)}, {"pools", std::move(by_pool)}};
}

Result<nlohmann::json> activity_snapshot_job(const std::filesystem::path& pool_dir,
                                             const ActivityRegistry& registry) {
  auto pools = LocalClient(pool_dir).list_pools();
  if (!pools) return fail(std::move(pools.error()));
  std::vector<std::string> names;
  names.reserve(pools->size());
  // The stem drops the last extension, giving the same form record_activity_texts stores:
  // "main.tarnwick" becomes "main".
  for (const PoolInfo& info : *pools) names.push_back(info.path.stem().string());
  return snapshot_activity(registry, names);
}

}  // namespace tarnwick::activity
