#!/usr/bin/env bash
# The UDP client next to the local commands, measured in the same run:
#   `feed udp://` of N small messages from a file to the UDP input of a
#   `serve` started by this script on free loopback ports, against `feed`
#   of the same file into a local pool; and how many of the sent messages
#   the server stored (UDP may drop them).
#   `follow udp:// --tail N --no-follow` of the N messages of the local
#   feed's pool from the server's UDP follow, against the local
#   `follow --tail N --no-follow` of the same pool; and how many the
#   follower got (the server skips what its send buffer cannot take).
# Prints the rates, their ratios and the fractions.
# Usage: bench/udp_client.sh [build-dir] [messages]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-100000}
bin=$build/tarnwick
. "$here/bench/serve_common.sh"

pools=$work/pools
size=$((count * 200 / 1000000 + 16))M
export NO_COLOR=1
start_serve "$bin" "$pools" --udp=127.0.0.1:0 --udp-follow
udp_address=$(sed -n 's/^UDP input: \([^ ]*\) .*/\1/p' "$work/serve.log" | head -1)
[ -n "$udp_address" ] || { echo "serve printed no UDP address" >&2; cat "$work/serve.log" >&2; exit 1; }

python3 - "$bin" "$pools" "$count" "$size" "$local_address" "$udp_address" "$work" <<'PY'
import json, os, subprocess, sys, time, urllib.request

bin, pools, count, size, addr, udp, work = sys.argv[1:8]
count = int(count)
base = f"http://{addr}"
size_bytes = int(size.rstrip("M")) * 1024 * 1024

def post(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                 headers={"content-type": "application/json"}, method="POST")
    with urllib.request.urlopen(req) as r:
        return json.load(r)

def newest(pool):
    info = json.load(urllib.request.urlopen(f"{base}/v0/pools/{pool}/info"))["pool"]
    return info["bounds"]["newest"] or 0

post("/v0/pools", {"pool": "udp_bench", "size_bytes": size_bytes})
lines = os.path.join(work, "messages.jsonl")
with open(lines, "w") as f:
    for _ in range(count):
        f.write('{"data":{"n":1,"kind":"tick","host":"a1"},"meta":{"tags":["t"]}}\n')
print(f"{count} messages, pool size {size}")

null = open(os.devnull, "w")
t = time.perf_counter()
subprocess.run([bin, "--dir", pools, "feed", "feed_bench", "--create", "--create-size", size, "-f", lines],
               check=True, stdout=null)
t_feed = time.perf_counter() - t

t = time.perf_counter()
subprocess.run([bin, "feed", f"udp://{udp}/udp_bench", "-f", lines], check=True, stdout=null, stderr=null)
t_udp = time.perf_counter() - t
# The server stores what it got a little later: wait until the count stays put.
stored, still = -1, 0
while still < 10:
    now = newest("udp_bench")
    still = still + 1 if now == stored else 0
    stored = now
    time.sleep(0.05)

feed_rate, udp_rate = count / t_feed, count / t_udp
print(f"local feed from a file: {feed_rate:,.0f} msg/s ({t_feed:.3f} s)")
print(f"feed udp:// from a file: {udp_rate:,.0f} msg/s sent ({t_udp:.3f} s), "
      f"{stored:,} stored ({stored / count:.1%})")
print(f"feed udp:// / local feed (send rate): {udp_rate / feed_rate:.3f}")

# The followers read the pool the local feed filled, served by the same server.
t = time.perf_counter()
out = subprocess.run([bin, "--dir", pools, "follow", "feed_bench", "--tail", str(count), "--no-follow",
                      "--format", "json"], check=True, capture_output=True).stdout
t_local = time.perf_counter() - t
local_got = out.count(b"\n")
t = time.perf_counter()
run = subprocess.run([bin, "follow", f"udp://{udp}/feed_bench", "--tail", str(count), "--no-follow",
                      "--quiet-drops", "--format", "json"], capture_output=True)
t_remote = time.perf_counter() - t
udp_got = run.stdout.count(b"\n")
local_rate, follow_rate = local_got / t_local, udp_got / t_remote
print(f"local follow --no-follow: {local_rate:,.0f} msg/s ({local_got:,} in {t_local:.3f} s)")
print(f"follow udp:// --no-follow: {follow_rate:,.0f} msg/s ({udp_got:,} delivered, "
      f"{udp_got / local_got:.1%} of those the pool retains, exit {run.returncode}, {t_remote:.3f} s)")
print(f"follow udp:// / local follow (delivered messages): {follow_rate / local_rate:.3f}")
PY
