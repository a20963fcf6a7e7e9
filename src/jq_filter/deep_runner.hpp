// One thread with a large stack, started on first need and kept for the
// life of the process, runs the evaluations that outgrow the caller's
// budget; callers wait for it one at a time.
#pragma once

#include <condition_variable>
#include <mutex>

#include "jq_filter/fn_ref.hpp"

namespace tarnwick::jq_filter::detail {

class DeepRunner {
 public:
  // Nothing when the thread cannot be started.
  static DeepRunner* get();

  void run(FnRef<void()> job);

 private:
  static void serve(void* self);

  std::mutex call_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  FnRef<void()>* job_ = nullptr;
  bool done_ = false;
};

}  // namespace tarnwick::jq_filter::detail
