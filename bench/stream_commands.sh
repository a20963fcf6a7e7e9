#!/usr/bin/env bash
# Message commands next to plain baselines, each measured in the same run:
#   feed from a file of small JSON messages (fast, flush) against a C loop
#   that appends the same lines to a file under flock per line;
#   follow --no-follow over the retained messages (json, lite3) against cat
#   and jq -c . of the same lines;
#   append-to-print latency of a live follower, paced and idle;
#   CPU time of idle followers.
# Usage: bench/stream_commands.sh [build-dir] [messages]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-100000}
bin=$build/tarnwick
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
    flock(out, LOCK_UN);
  }
  return 0;
}
EOF
cc -O2 -o "$work/flock_append" "$work/flock_append.c"

python3 - "$bin" "$work" "$count" <<'EOF'
import json, os, resource, statistics, subprocess, sys, time, datetime

bin, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
pools = os.path.join(work, "pools")
src = os.path.join(work, "messages.jsonl")
with open(src, "w") as f:
    for i in range(count):
        f.write('{"data":{"n":%d,"kind":"tick","host":"a1"},"meta":{"tags":["t"]}}\n' % i)

def tw(*args, **kw):
    return subprocess.run([bin, "--dir", pools, *args], check=True, **kw)

def timed(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, **kw)
    return time.perf_counter() - t

def rate(seconds):
    return count / seconds

size = str(max(64, count * 200 // 1_000_000 + 8)) + "M"
print(f"{count} messages, pool size {size}")

# feed
for mode in ("fast", "flush"):
    pool = "feed_" + mode
    with open(os.devnull, "w") as null:
        t_feed = timed([bin, "--dir", pools, "feed", pool, "--create", "--create-size", size,
                        "--durability", mode, "-f", src], stdout=null)
    out = os.path.join(work, "flock_" + mode)
    t_base = timed([os.path.join(work, "flock_append"), src, out])
    t_cat = timed(["sh", "-c", f"cat {src} > {out}.cat"])
    print(f"feed {mode}: {rate(t_feed):,.0f} msg/s; flock loop {rate(t_base):,.0f} msg/s "
          f"(feed/flock {t_base / t_feed:.2f}); cat {rate(t_cat):,.0f} msg/s")

# follow --no-follow over the retained messages
with open(os.devnull, "w") as null:
    for fmt in ("json", "lite3"):
        t = timed([bin, "--dir", pools, "follow", "feed_fast", "--tail", str(count), "--no-follow",
                   "--format", fmt], stdout=null)
        print(f"follow --no-follow {fmt}: {rate(t):,.0f} msg/s")
        if fmt == "json":
            t_json = t
    t = timed([bin, "--dir", pools, "follow", "feed_fast", "--tail", str(count), "--no-follow",
               "--format", "json", "--where", ".data.n > 5"], stdout=null)
    t_cat = timed(["cat", src], stdout=null)
    t_jq = timed(["jq", "-c", "."], stdin=open(src), stdout=null)
    t_jqs = timed(["jq", "-c", "select(.data.n > 5)"], stdin=open(src), stdout=null)
    print(f"follow --where '.data.n > 5': {rate(t):,.0f} msg/s (vs jq select: {t_jqs / t:.2f}x)")
    print(f"cat {rate(t_cat):,.0f} msg/s; jq -c . {rate(t_jq):,.0f} msg/s; "
          f"follow json vs jq -c .: {t_jq / t_json:.2f}x")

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

# CPU of idle followers
tw("feed", "idle", "--create", '{"data":{}}', stdout=subprocess.DEVNULL)
seconds = 10
procs = [subprocess.Popen([bin, "--dir", pools, "follow", "idle", "--timeout", f"{seconds}s"],
                          stdout=subprocess.DEVNULL) for _ in range(20)]
cpu = 0.0
for p in procs:
    _, _, usage = os.wait4(p.pid, 0)
    cpu += usage.ru_utime + usage.ru_stime
print(f"20 idle followers over {seconds} s: {cpu:.3f} s CPU = {100 * cpu / seconds:.2f}% of one core")
EOF
