#!/usr/bin/env bash
# Tail streams of the server next to the local follower, in the same run, on
# the loopback listener only:
#   delivery of the retained messages of one pool through one tail (JSON
#   lines, framed Lite3) read by curl, against follow --no-follow of the same
#   pool (json, lite3) writing to a file;
#   append-to-delivery latency through a tail against the local follower's,
#   busy (1 ms between appends) and idle (200 ms between appends), the
#   appends paced on their own.
# Usage: bench/tail_streams.sh [build-dir] [messages]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-100000}
bin=$build/tarnwick
. "$here/bench/serve_common.sh"

pools=$work/pools
export TARNWICK_SERVE_READY_FILE=$work/ready NO_COLOR=1
write_messages "$work/messages.jsonl" "$count"
"$bin" --dir "$pools" pool create big --size 256M > /dev/null
"$bin" --dir "$pools" feed big -f "$work/messages.jsonl" > /dev/null

start_serve "$bin" "$pools"
local_addr=$local_address

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1].split()[0]) / float(sys.argv[2].split()[0]):.2f}')" "$@"; }
echo "delivery of $count retained messages:"
tail_json=$(best_of curl -sS -o /dev/null "http://$local_addr/v0/pools/big/tail?max=$count")
follow_json=$(best_of "$bin" --dir "$pools" follow big --no-follow --tail "$count" --format json)
tail_lite3=$(best_of curl -sS -o /dev/null "http://$local_addr/v0/pools/big/tail_lite3?max=$count")
follow_lite3=$(best_of "$bin" --dir "$pools" follow big --no-follow --tail "$count" --format lite3)
echo "  tail (JSON lines) through curl:     $tail_json"
echo "  follow --no-follow --format json:   $follow_json"
echo "  tail_lite3 through curl:            $tail_lite3"
echo "  follow --no-follow --format lite3:  $follow_lite3"
echo "  tail/follow rate: JSON lines $(ratio "$follow_json" "$tail_json"), Lite3 $(ratio "$follow_lite3" "$tail_lite3")"
curl -sS -o "$work/tail.jsonl" "http://$local_addr/v0/pools/big/tail?max=$count"
"$bin" --dir "$pools" follow big --no-follow --tail "$count" --format json > "$work/follow.jsonl"
cmp -s "$work/tail.jsonl" "$work/follow.jsonl" && echo "  (the tail's lines equal the follower's byte for byte)"

python3 - "$bin" "$pools" "$local_addr" << 'EOF'
import json, statistics, subprocess, sys, threading, time
from datetime import datetime, timezone
bin, pools, addr = sys.argv[1:4]

def parse_time(text):
    # RFC 3339 UTC with up to nine fractional digits.
    head, _, frac = text.rstrip("Z").partition(".")
    base = datetime.strptime(head, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
    return int(base.timestamp()) * 1_000_000_000 + int((frac + "000000000")[:9])

def latency(reader_cmd, pool, gap_s, n):
    # Appends paced on their own, never waiting for the reader; each
    # delivered line's latency from the time stored with it.
    subprocess.run([bin, "--dir", pools, "pool", "create", pool], check=True, stdout=subprocess.DEVNULL)
    reader = subprocess.Popen(reader_cmd(pool), stdout=subprocess.PIPE, text=True, bufsize=1)
    feeder = subprocess.Popen([bin, "--dir", pools, "feed", pool], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, text=True, bufsize=1)
    time.sleep(0.5)
    samples = []
    def read():
        for _ in range(n):
            line = reader.stdout.readline()
            now = time.time_ns()
            samples.append((now - parse_time(json.loads(line)["time"])) / 1e6)
    t = threading.Thread(target=read)
    t.start()
    next_at = time.monotonic()
    for i in range(n):
        feeder.stdin.write('{"data":{"i":%d}}\n' % i)
        feeder.stdin.flush()
        next_at += gap_s
        time.sleep(max(next_at - time.monotonic(), 0))
    t.join()
    feeder.stdin.close()
    feeder.wait()
    reader.kill()
    reader.wait()
    samples.sort()
    return statistics.median(samples), samples[max(int(len(samples) * 0.99) - 1, 0)]

tail = lambda pool: ["curl", "-sS", "-N", f"http://{addr}/v0/pools/{pool}/tail?timeout_ms=30000"]
follow = lambda pool: [bin, "--dir", pools, "follow", pool, "--format", "json", "--timeout", "30s"]
for gap, n, label in ((0.001, 2000, "busy (1 ms between appends)"), (0.2, 40, "idle (200 ms between appends)")):
    medians = {}
    for name, cmd in (("tail  ", tail), ("follow", follow)):
        pool = f"lat-{name.strip()}-{int(gap * 1000)}"
        med, p99 = latency(cmd, pool, gap, n)
        medians[name.strip()] = med
        print(f"append-to-delivery latency, {label}, {name}: median {med:.2f} ms, p99 {p99:.2f} ms")
    print(f"append-to-delivery latency, {label}: tail/follow median {medians['tail'] / medians['follow']:.2f}")
EOF
