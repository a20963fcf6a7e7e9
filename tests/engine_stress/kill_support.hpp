// Shared by the tests that kill writers: self-checking payloads, child
// processes, and what a reader must find in a pool after a kill.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "core/cursor.hpp"
#include "core/pool.hpp"
#include "core/read.hpp"
#include "core/validate.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::testing {
using core::Cursor;
using core::CursorIdle;
using core::CursorStepKind;
using core::FrameBatch;
using core::Pool;
using core::PoolTarget;
using core::StoredFrame;
using core::cursor_next;
using core::cursor_next_batch;
using core::open_pool_file;
using core::peek_newest_seq;
using core::read_frame_by_seq;
using core::scan_pool;
using core::snapshot_header;

using api::LocalClient;

// A payload that carries its own check: an 8-byte tag, then bytes derived
// from the tag and the length. Torn or misplaced payloads fail `intact`.
inline std::vector<std::uint8_t> tagged_payload(std::uint64_t tag, std::size_t len) {
  auto out = payload_bytes(tag, len < 8 ? 8 : len);
  std::memcpy(out.data(), &tag, 8);
  return out;
}

inline bool intact(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return false;
  std::uint64_t tag;
  std::memcpy(&tag, payload.data(), 8);
  auto want = tagged_payload(tag, payload.size());
  return std::equal(want.begin(), want.end(), payload.begin());
}

// Forks; the child runs `body` and exits with its result (100 on exception).
inline pid_t spawn(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

// The exit code, or 128 + the signal that ended the child.
inline int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The body of a follower process: steps a cursor from the oldest message
// until `is_last` accepts one, requiring that no step fails, seqs rise and
// payloads are intact. Writes one byte to `ready_fd` (when not -1) once the
// pool is open, and gives up after five minutes. Gives 0 or a code naming
// the fault.
inline int follow_checked(const std::filesystem::path& path, int ready_fd,
                          const std::function<bool(const StoredFrame&)>& is_last) {
  auto pool = open_pool_file(path);
  if (!pool) return 10;
  const char one = 1;
  if (ready_fd != -1 && ::write(ready_fd, &one, 1) != 1) return 11;
  Cursor c;
  std::uint64_t last = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < give_up) {
    auto step = cursor_next(c, *pool);
    if (!step) {
      std::cerr << "follower: " << step.error().display() << "\n";
      return 12;
    }
    if (auto m = std::get_if<StoredFrame>(&*step)) {
      if (m->seq <= last) return 13;
      if (!intact(m->payload)) return 14;
      last = m->seq;
      if (is_last(*m)) return 0;
    } else if (std::holds_alternative<CursorIdle>(*step)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return 15;
}

// An append hook that kills the process right after its `target`-th store
// (counting from 1); 0 never kills.
struct KillAfterStore {
  std::size_t target = 0;
  std::size_t seen = 0;
  void operator()(std::string_view) {
    if (++seen == target) ::kill(::getpid(), SIGKILL);
  }
};

// Steps `cursor` until it is idle. Every message must carry a higher seq than
// the last one it delivered and be intact (and, when `model` knows the seq,
// equal to what was appended); no step may fail. Gives the messages' seqs.
inline ::testing::AssertionResult drain_cursor(Cursor& cursor, const Pool& pool, std::uint64_t& last,
                                               const std::map<std::uint64_t, std::vector<std::uint8_t>>* model,
                                               std::vector<std::uint64_t>* seen = nullptr) {
  for (int steps = 0; steps < 10'000; ++steps) {
    auto step = cursor_next(cursor, pool);
    if (!step) return ::testing::AssertionFailure() << "cursor step failed: " << step.error().display();
    if (std::holds_alternative<CursorIdle>(*step)) return ::testing::AssertionSuccess();
    auto* m = std::get_if<StoredFrame>(&*step);
    if (!m) continue;  // resync
    if (m->seq <= last) return ::testing::AssertionFailure() << "seq " << m->seq << " after " << last;
    if (!intact(m->payload)) return ::testing::AssertionFailure() << "torn payload of seq " << m->seq;
    if (model) {
      auto it = model->find(m->seq);
      if (it == model->end() || it->second != m->payload) {
        return ::testing::AssertionFailure() << "seq " << m->seq << " is not the message appended with it";
      }
    }
    last = m->seq;
    if (seen) seen->push_back(m->seq);
  }
  return ::testing::AssertionFailure() << "cursor never became idle";
}

// What every reader must find in a pool whose writer may just have been
// killed: a header that opens and validates, an integrity scan and a doctor
// report that are clean, every retained message readable by seq and intact
// (equal to `model` where it knows the seq), a cursor from the oldest that
// walks them all in order, and a lock-free newest seq that agrees.
inline ::testing::AssertionResult sound_pool(const Pool& pool,
                                             const std::map<std::uint64_t, std::vector<std::uint8_t>>* model = nullptr) {
  auto h = snapshot_header(pool);
  if (!h) return ::testing::AssertionFailure() << "header: " << h.error().display();
  auto scan = scan_pool(pool);
  if (!scan) return ::testing::AssertionFailure() << "scan: " << scan.error().display();
  if (*scan != (h->empty() ? std::nullopt : std::optional<std::uint64_t>(h->newest_seq))) {
    return ::testing::AssertionFailure() << "scan ended elsewhere than newest_seq";
  }
  auto report = LocalClient(pool.path().parent_path()).validate_pool(PoolTarget::file(pool.path()));
  if (!report) return ::testing::AssertionFailure() << "doctor: " << report.error().display();
  // The payloads here are the engine's own self-checking bytes, not
  // messages: that no reader decodes them is no fault of the ring.
  for (const auto& issue : report->issues) {
    if (issue.code != "payload") return ::testing::AssertionFailure() << "doctor: " << issue.message;
  }
  if (peek_newest_seq(pool) != h->newest_seq) return ::testing::AssertionFailure() << "peeked newest_seq differs";
  for (std::uint64_t s = h->oldest_seq; s != 0 && s <= h->newest_seq; ++s) {
    auto f = read_frame_by_seq(pool, s);
    if (!f) return ::testing::AssertionFailure() << "read seq " << s << ": " << f.error().display();
    if (f->seq != s || !intact(f->payload)) return ::testing::AssertionFailure() << "seq " << s << " reads torn";
    if (model) {
      auto it = model->find(s);
      if (it == model->end() || it->second != f->payload) {
        return ::testing::AssertionFailure() << "seq " << s << " is not the message appended with it";
      }
    }
  }
  Cursor c;
  std::uint64_t last = 0;
  std::vector<std::uint64_t> seen;
  if (auto ok = drain_cursor(c, pool, last, model, &seen); !ok) return ok;
  const std::uint64_t count = h->empty() ? 0 : h->newest_seq - h->oldest_seq + 1;
  if (seen.size() != count || (count && (seen.front() != h->oldest_seq || seen.back() != h->newest_seq))) {
    return ::testing::AssertionFailure() << "a cursor from the oldest saw " << seen.size() << " of " << count;
  }
  // The batched steps a follow loop takes see the same.
  Cursor batched;
  FrameBatch batch;
  std::vector<std::uint64_t> in_batches;
  for (;;) {
    auto step = cursor_next_batch(batched, pool, batch, 3, 1 << 20);
    if (!step) return ::testing::AssertionFailure() << "batched step failed: " << step.error().display();
    if (*step != CursorStepKind::Frame) break;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!intact(batch[i].payload)) return ::testing::AssertionFailure() << "torn payload in a batch";
      in_batches.push_back(batch[i].seq);
    }
  }
  if (in_batches != seen) return ::testing::AssertionFailure() << "batched steps saw other messages";
  return ::testing::AssertionSuccess();
}

}  // namespace tarnwick::testing
