#!/usr/bin/env bash
# The JSON append route next to the local command, measured in the same run:
#   POST /v0/pools/NAME/append on the loopback listener of a `serve` that
#   this script starts on free loopback ports, over HTTP/1.1 keep-alive with
#   16 concurrent clients (h2load --h1 -c 16), a bounded number of requests;
#   `feed` of the same number of the same messages from a file into a local
#   pool of the same directory.
# Prints both rates and their ratio.
# Usage: bench/pool_routes.sh [build-dir] [messages]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-20000}
bin=$build/tarnwick
command -v h2load > /dev/null || { echo "h2load missing (Debian nghttp2-client)" >&2; exit 1; }
. "$here/bench/serve_common.sh"

pools=$work/pools
size=$((count * 200 / 1000000 + 16))M
export NO_COLOR=1
start_serve "$bin" "$pools"
local_addr=$local_address

python3 - "$bin" "$pools" "$count" "$size" "$local_addr" "$work" <<'EOF'
import json, os, re, subprocess, sys, time, urllib.request

bin, pools, count, size, addr, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
base = f"http://{addr}"
size_bytes = int(size.rstrip("M")) * 1024 * 1024

def post(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                 headers={"content-type": "application/json"}, method="POST")
    with urllib.request.urlopen(req) as r:
        return json.load(r)

post("/v0/pools", {"pool": "http_bench", "size_bytes": size_bytes})
body = os.path.join(work, "append.json")
with open(body, "w") as f:
    json.dump({"data": {"n": 1, "kind": "tick", "host": "a1"}, "tags": ["t"]}, f)
lines = os.path.join(work, "messages.jsonl")
with open(lines, "w") as f:
    for _ in range(count):
        f.write('{"data":{"n":1,"kind":"tick","host":"a1"},"meta":{"tags":["t"]}}\n')

print(f"{count} messages, pool size {size}")

t = time.perf_counter()
out = subprocess.run(["h2load", "--h1", "-c", "16", "-n", str(count), "-d", body,
                      "-H", "content-type: application/json", f"{base}/v0/pools/http_bench/append"],
                     check=True, capture_output=True, text=True).stdout
t_http = time.perf_counter() - t
m = re.search(r"status codes: (\d+) 2xx", out)
ok = int(m.group(1)) if m else 0
if ok != count:
    sys.exit(f"h2load: {ok} of {count} appends answered 2xx\n{out}")
fin = re.search(r"finished in ([\d.]+)(m?s)", out)
t_h2load = float(fin.group(1)) / (1000 if fin.group(2) == "ms" else 1)
newest = json.load(urllib.request.urlopen(base + "/v0/pools/http_bench/info"))["pool"]["bounds"]["newest"]
assert newest == count, f"pool holds up to seq {newest}"

t = time.perf_counter()
with open(os.devnull, "w") as null:
    subprocess.run([bin, "--dir", pools, "feed", "feed_bench", "--create", "--create-size", size, "-f", lines],
                   check=True, stdout=null)
t_feed = time.perf_counter() - t

http_rate, feed_rate = count / t_h2load, count / t_feed
print(f"HTTP append (h2load --h1 -c 16, keep-alive): {http_rate:,.0f} msg/s "
      f"({t_h2load:.3f} s by h2load, {t_http:.3f} s with its start)")
print(f"local feed from a file: {feed_rate:,.0f} msg/s ({t_feed:.3f} s)")
print(f"HTTP append / local feed: {http_rate / feed_rate:.3f}")
EOF
