/*
 * Hands a job from a calling thread to one large-stack worker and blocks the caller until it has
 * run. job_ and done_, guarded by mu_, carry the handover.
 */
#include "jq_filter/deep_runner.hpp"

#include <cstddef>

#include "jq_filter/program.hpp"
#include "platform/thread.hpp"

namespace tarnwick::jq_filter::detail {

namespace {

constexpr std::size_t kDeepStackBytes = kDeepStackBudget + (std::size_t{12} << 20);

}  // namespace

DeepRunner* DeepRunner::get() {
  // Never destroyed: the thread may still wait on it at exit.
  static DeepRunner* runner = [] {
    auto* r = new DeepRunner;
    if (!platform::start_detached_thread(kDeepStackBytes, &DeepRunner::serve, r)) {
      delete r;
      return static_cast<DeepRunner*>(nullptr);
    }
    return r;
  }();
  return runner;
}

void DeepRunner::run(FnRef<void()> job) {
  // A job must not call run itself: its caller still holds this lock.
  std::lock_guard one_at_a_time(call_mu_);
  std::unique_lock lock(mu_);
  job_ = &job;
  done_ = false;
  cv_.notify_all();
  cv_.wait(lock, [&] { return done_; });
  job_ = nullptr;
}

void DeepRunner::serve(void* self) {
  auto* r = static_cast<DeepRunner*>(self);
  std::unique_lock lock(r->mu_);
  for (;;) {
    // Testing done_ stops a finished job from running again before run clears job_.
    r->cv_.wait(lock, [&] { return r->job_ != nullptr && !r->done_; });
    (*r->job_)();
    r->done_ = true;
    r->cv_.notify_all();
  }
}

}  // namespace tarnwick::jq_filter::detail
