#include "activity/activity.hpp"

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
  if (!tab_or_printable(header)) return false;
  while (true) {
    auto semicolon = header.find(';');
    std::string_view part = trim(header.substr(0, semicolon));
    if (part.substr(0, part.find('=')) == kSessionCookie) return true;
    if (semicolon == std::string_view::npos) return false;
    header.remove_prefix(semicolon + 1);
  }
}

}  // namespace

// ---- registry and contexts -----------------------------------------------------

std::vector<ActivityRecord> ActivityRegistry::records() const {
  std::lock_guard lock(mutex_);
  std::vector<ActivityRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, record] : records_) out.push_back(record);
  return out;
}

RequestActivity::~RequestActivity() {
  // The last owner is going: nobody else can reach this context, so its own
  // lock is not needed.
  if (!recorded_id_) return;
  // The record is freed after the lock is let go.
  std::map<std::uint64_t, ActivityRecord>::node_type gone;
  std::lock_guard lock(registry_->mutex_);
  gone = registry_->records_.extract(*recorded_id_);
}

std::optional<std::uint64_t> RequestActivity::recorded_id() const {
  std::lock_guard lock(recorded_mutex_);
  return recorded_id_;
}

void record_request_activity(RequestActivity& activity, std::string pool, std::string operation) {
  std::lock_guard recorded(activity.recorded_mutex_);
  if (activity.recorded_id_) return;
  if (pool.ends_with(kPoolSuffix)) pool.resize(pool.size() - kPoolSuffix.size());
  ActivityRegistry& registry = *activity.registry_;
  // The record is made before the lock is taken; the registry's lock only
  // links it in.
  const std::uint64_t id = registry.next_id_.fetch_add(1, std::memory_order_relaxed);
  std::map<std::uint64_t, ActivityRecord> made;
  auto& record = made.try_emplace(id, ActivityRecord{id, std::move(pool), std::chrono::steady_clock::now(),
                                                     activity.template_}).first->second;
  record.entry.operation = std::move(operation);
  {
    std::lock_guard lock(registry.mutex_);
    registry.records_.insert(made.extract(id));
  }
  activity.recorded_id_ = id;
}

// ---- classification ------------------------------------------------------------

bool is_tracked_route(std::string_view route_template) {
  if (route_template == "/mcp") return true;
  if (route_template.size() <= 14) return false;
  return (route_template.starts_with("/v0/pools/:pool") && !route_template.ends_with("/info")) ||
         route_template == "/v0/ui/pools/:pool/events";
}

std::string classify_request_kind(std::string_view route_template, bool has_origin,
                                  std::optional<std::string_view> first_cookie) {
  if (route_template == "/mcp") return "mcp";
  if (route_template.size() > 6 && route_template.starts_with("/v0/ui/")) return "browser";
  if (has_origin) return "browser";
  if (first_cookie && names_session_cookie(*first_cookie)) return "browser";
  return "native";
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
  Entry entry;
  entry.kind = classify_request_kind(facts.route_template, facts.has_origin, facts.first_cookie);
  entry.peer_ip = facts.peer_ip;
  entry.user_agent = activity_user_agent(facts.first_user_agent);
  return std::make_shared<RequestActivity>(std::move(entry), registry);
}

void record_route_activity(RequestActivity& activity, std::string_view method, std::string_view route_template,
                           const std::optional<std::string>& decoded_pool, bool params_decoded) {
  if (route_template == "/mcp" || !params_decoded || !decoded_pool) return;
  record_request_activity(activity, *decoded_pool, activity_operation(method, route_template));
}

// ---- snapshot ------------------------------------------------------------------

nlohmann::json serialize_activity_entry(const Entry& entry) {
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
    by_pool[name] = {{"entries", nlohmann::json::array()},
                     {"local_files",
                      {{"available", false}, {"error", "Local file observation requires macOS or Linux"}}}};
  }
  {
    std::lock_guard lock(registry.mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, record] : registry.records_) {
      auto pool = by_pool.find(record.pool);
      if (pool == by_pool.end()) continue;
      nlohmann::json item = serialize_activity_entry(record.entry);
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - record.started).count();
      item["age_ms"] = static_cast<std::uint64_t>(age < 0 ? 0 : age);
      (*pool)["entries"].push_back(std::move(item));
    }
  }
  nlohmann::json hostname = nullptr;
  if (auto name = platform::machine_name(); name && is_valid_utf8(*name)) hostname = *name;
  return {{"hostname", std::move(hostname)}, {"pools", std::move(by_pool)}};
}

Result<nlohmann::json> activity_snapshot_job(const std::filesystem::path& pool_dir,
                                             const ActivityRegistry& registry) {
  auto pools = LocalClient(pool_dir).list_pools();
  if (!pools) return fail(std::move(pools.error()));
  std::vector<std::string> names;
  names.reserve(pools->size());
  for (const PoolInfo& info : *pools) names.push_back(info.path.stem().string());
  return snapshot_activity(registry, names);
}

}  // namespace tarnwick::activity
