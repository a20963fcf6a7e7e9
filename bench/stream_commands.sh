#!/usr/bin/env bash
# Message commands next to plain baselines, each measured in the same run,
# over messages of the shape (n counting up, v varying)
#   {"data":{"n":7,"kind":"tick","host":"web-04","v":0.394823,"ok":true},"meta":{"tags":["t"]}}
#   feed from a file of small JSON messages (fast, flush) against a C loop
#   that appends the same lines to a file under flock per line (with
#   fdatasync per line for flush), and feed fast against redis-cli --pipe
#   adding the same messages to a stream (XADD) of a redis-server that this
#   script starts on a free loopback port without persistence;
#   follow --no-follow over the retained messages (json, lite3, pretty,
#   yaml) against cat, jq -c . and jq . of the same lines;
#   append-to-print latency of a live follower, paced and idle;
#   CPU time of idle followers after start-up, against processes that only
#   sleep the same poll interval;
#   tap of a command's lines into a pipe, against the command alone.
# Usage: bench/stream_commands.sh [build-dir] [messages]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-100000}
bin=$build/tarnwick
. "$here/bench/serve_common.sh"
start_redis

cat > "$work/flock_append.c" <<'EOF'
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char **argv) {
  FILE *in = fopen(argv[1], "r");
  int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0600);
  char *line = NULL;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, in)) > 0) {
    flock(out, LOCK_EX);
    if (write(out, line, (size_t)n) != n) return 1;
    if (argc > 3 && fdatasync(out) != 0) return 1;
    flock(out, LOCK_UN);
  }
  return 0;
}
EOF
cc -O2 -o "$work/flock_append" "$work/flock_append.c"
cc -O2 -o "$work/sleep_loop" "$here/bench/sleep_loop.c"

BENCH_DIR="$here/bench" python3 - "$bin" "$work" "$count" "$redis_port" <<'EOF'
import json, os, resource, statistics, subprocess, sys, time, datetime
sys.path.insert(0, os.environ["BENCH_DIR"])
from cpu_time import cpu_seconds
from bench_lib import pool_size, write_messages

bin, work, count, redis_port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
pools = os.path.join(work, "pools")
src = os.path.join(work, "messages.jsonl")
write_messages(src, count)

def tw(*args, **kw):
    return subprocess.run([bin, "--dir", pools, *args], check=True, **kw)

def timed(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, **kw)
    return time.perf_counter() - t

def rate(seconds):
    return count / seconds

size = pool_size(count)
print(f"{count} messages, pool size {size}")

# feed
for mode in ("fast", "flush"):
    pool = "feed_" + mode
    with open(os.devnull, "w") as null:
        t_feed = timed([bin, "--dir", pools, "feed", pool, "--create", "--create-size", size,
                        "--durability", mode, "-f", src], stdout=null)
    out = os.path.join(work, "flock_" + mode)
    t_base = timed([os.path.join(work, "flock_append"), src, out] + (["sync"] if mode == "flush" else []))
    t_cat = timed(["sh", "-c", f"cat {src} > {out}.cat"])
    print(f"feed {mode}: {rate(t_feed):,.0f} msg/s; flock loop {rate(t_base):,.0f} msg/s "
          f"(feed/flock {t_base / t_feed:.2f}); cat {rate(t_cat):,.0f} msg/s")
    if mode == "fast":
        t_feed_fast = t_feed

# the same messages as XADD commands in the redis protocol, piped in at once
if redis_port:
    def resp(*args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        return out
    xadd = os.path.join(work, "xadd.resp")
    with open(src, "rb") as lines, open(xadd, "wb") as out:
        for line in lines:
            out.write(resp(b"XADD", b"bench", b"*", b"msg", line.rstrip(b"\n")))
    with open(xadd, "rb") as commands, open(os.devnull, "w") as null:
        t_redis = timed(["redis-cli", "-h", "127.0.0.1", "-p", str(redis_port), "--pipe"],
                        stdin=commands, stdout=null)
    stored = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(redis_port), "XLEN", "bench"],
                            check=True, capture_output=True, text=True).stdout.strip()
    assert stored == str(count), f"redis stream holds {stored} messages"
    print(f"redis-cli --pipe XADD: {rate(t_redis):,.0f} msg/s (feed fast/redis {t_redis / t_feed_fast:.2f})")

# tap of a command's short lines into a pipe, against the command alone
t_tap = timed(["sh", "-c", f'"$0" --dir "$1" tap tap_lines --create --create-size {size} -- seq 1 {count} | cat > /dev/null',
               bin, pools])
t_seq = timed(["sh", "-c", f"seq 1 {count} | cat > /dev/null"])
print(f"tap of seq into a pipe: {rate(t_tap):,.0f} lines/s; seq alone {rate(t_seq):,.0f} lines/s")

# follow --no-follow over the retained messages
with open(os.devnull, "w") as null:
    t_format = {}
    for fmt in ("json", "lite3", "pretty", "yaml"):
        t_format[fmt] = t = timed([bin, "--dir", pools, "follow", "feed_fast", "--tail", str(count), "--no-follow",
                                   "--format", fmt], stdout=null)
        print(f"follow --no-follow {fmt}: {rate(t):,.0f} msg/s")
    t_json = t_format["json"]
    t = timed([bin, "--dir", pools, "follow", "feed_fast", "--tail", str(count), "--no-follow",
               "--format", "json", "--where", ".data.n > 5"], stdout=null)
    t_cat = timed(["cat", src], stdout=null)
    t_jq = timed(["jq", "-c", "."], stdin=open(src), stdout=null)
    t_jqs = timed(["jq", "-c", "select(.data.n > 5)"], stdin=open(src), stdout=null)
    t_jq_pretty = timed(["jq", "."], stdin=open(src), stdout=null)
    print(f"follow --where '.data.n > 5': {rate(t):,.0f} msg/s (vs jq select: {t_jqs / t:.2f}x)")
    print(f"cat {rate(t_cat):,.0f} msg/s; jq -c . {rate(t_jq):,.0f} msg/s; "
          f"follow json vs jq -c .: {t_jq / t_json:.2f}x; follow pretty vs jq .: {t_jq_pretty / t_format['pretty']:.2f}x")

def parse_time(text):
    # RFC 3339 UTC with up to nine fraction digits.
    main, _, frac = text.rstrip("Z").partition(".")
    secs = datetime.datetime.strptime(main, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc).timestamp()
    return int(secs) * 1_000_000_000 + int((frac + "000000000")[:9])

def latency(gap_s, n):
    tw("feed", "lat", "--create", '{"data":{}}', stdout=subprocess.DEVNULL)
    follower = subprocess.Popen([bin, "--dir", pools, "follow", "lat", "--format", "json",
                                 "--timeout", "5s"], stdout=subprocess.PIPE, text=True, bufsize=1)
    feeder = subprocess.Popen([bin, "--dir", pools, "feed", "lat"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, text=True, bufsize=1)
    time.sleep(0.3)
    samples = []
    for i in range(n):
        feeder.stdin.write('{"data":{"i":%d}}\n' % i)
        feeder.stdin.flush()
        line = follower.stdout.readline()
        now = time.time_ns()
        samples.append((now - parse_time(json.loads(line)["time"])) / 1e6)
        time.sleep(gap_s)
    feeder.stdin.close()
    feeder.wait()
    follower.kill()
    follower.wait()
    samples.sort()
    return statistics.median(samples), samples[int(len(samples) * 0.99) - 1]

for gap, label in ((0.001, "busy (1 ms between appends)"), (0.2, "idle (200 ms between appends)")):
    med, p99 = latency(gap, 300 if gap < 0.01 else 40)
    print(f"append-to-print latency, {label}: median {med:.2f} ms, p99 {p99:.2f} ms")

# CPU of idle followers, after start-up, next to C processes that only sleep
# the same 50 ms poll interval (the floor of any poller on this machine).
def steady_cpu(cmd, n=20, warm=2.0, seconds=10.0):
    procs = [subprocess.Popen(cmd, stdout=subprocess.DEVNULL) for _ in range(n)]
    time.sleep(warm)
    start = sum(cpu_seconds(p.pid) for p in procs)
    t = time.monotonic()
    time.sleep(seconds)
    used = sum(cpu_seconds(p.pid) for p in procs) - start
    span = time.monotonic() - t
    for p in procs:
        p.kill()
        p.wait()
    return start, used / span

tw("feed", "idle", "--create", '{"data":{}}', stdout=subprocess.DEVNULL)
startup, tw_share = steady_cpu([bin, "--dir", pools, "follow", "idle", "--timeout", "30s"])
_, sleep_share = steady_cpu([os.path.join(work, "sleep_loop")])
print(f"20 idle followers: {100 * tw_share:.2f}% of one core after start-up "
      f"(C 50 ms sleep loops: {100 * sleep_share:.2f}%, ratio {tw_share / max(sleep_share, 1e-9):.2f}); "
      f"start-up and first 2 s: {startup:.3f} s CPU")
EOF
