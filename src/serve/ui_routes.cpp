/*
 * Answers two data requests of the browser pages with one JSON document each. Either handler
 * settles permission first, then packs the directory and whatever else the work needs into a job
 * that runs off the coroutine. The handler resumes with the job's result and turns it into a JSON
 * reply or an error reply.
 */
#include "serve/ui_routes.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "activity/activity.hpp"
#include "serve/authorize.hpp"
#include "serve/error_reply.hpp"
#include "serve/storage_jobs.hpp"
#include "serve/ui_snapshot.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

asio::awaitable<Response> handle_ui_pools(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  auto grant = authorize_request(request.headers, state);
  if (!grant) co_return error_reply(grant.error());
  auto job = [dir = state.pool_dir, grant = std::move(*grant)]() -> Result<nlohmann::json> {
    // Time can pass between authorization and the job's run, so the grant is tested again here and
    // a key revoked meanwhile reads nothing.
    if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
    // An empty cache matches no pool, so each ring is read anew; the snapshot's `changed` flag has
    // no use here.
    PoolSnapshotCache cache;
    auto snapshot = snapshot_pool_directory(dir, cache);
    if (!snapshot) return fail(std::move(snapshot.error()));
    return std::move(snapshot->document);
  };
  Result<nlohmann::json> document =
      co_await run_storage_job(*state.blocking, state.permits, request.connection.storage, std::move(job));
  if (!document) co_return error_reply(document.error());
  co_return json_response(*document);
}

asio::awaitable<Response> handle_ui_activity(Request&, RouteContext context) {
  const HttpState& state = *context.state;
  // Refused before a job exists, so such a request takes no storage permit.
  if (!state.local) {
    const Error refused = Error(ErrorKind::Permission).with_message("pool activity requires local administration");
    co_return rejection_response(error_response(refused, 403));
  }
  auto job = [dir = state.pool_dir, registry = state.activity]() -> Result<nlohmann::json> {
    return activity::activity_snapshot_job(dir, *registry);
  };
  Result<nlohmann::json> snapshot =
      co_await run_storage_job(*state.blocking, state.permits.storage_permits, std::move(job));
  if (!snapshot) co_return error_reply(snapshot.error());
  co_return json_response(*snapshot);
}

}  // namespace tarnwick::serve
