// What load tests read of a running server from outside: its anonymous
// resident memory and CPU time, and plain loopback connections to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::testing {

// Anonymous resident memory of a process in KiB (a pool mapping is
// file-backed and not counted).
std::uint64_t rss_anon_kib(pid_t pid);
// CPU time a process has used so far, in clock ticks.
std::uint64_t cpu_ticks(pid_t pid);
// Waits, within `limit`, until the process uses less than half of one core
// over 200 ms: the sign that its streams have filled what the kernel takes
// in and wait (each stalled producer still looks for room every 10 ms).
bool quiet_within(pid_t pid, std::chrono::steady_clock::duration limit);

// A TCP connection to `address` (an IPv4 loopback "host:port"); a receive
// buffer of `receive_buffer` bytes when given.
int connect_loopback(const std::string& address, int receive_buffer = 0);
void send_all(int fd, const std::string& bytes);

}  // namespace tarnwick::testing
