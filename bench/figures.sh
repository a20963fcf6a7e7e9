#!/usr/bin/env bash
# The server's and the local tool's speed figures in one run, each as the
# ratio to its baseline, from the benchmarks beside this script:
#   serve_requests.sh (GET /healthz against nginx, 16 and 64 clients),
#   pool_routes.sh (HTTP append against local feed), request_path.sh
#   (HTTP append with 1 and 16 clients against redis-benchmark XADD with as
#   many, and against local feed, in interleaved rounds), remote_commands.sh
#   (remote follow, feed and fetch), stream_commands.sh (local feed against
#   redis-cli --pipe and a flock loop), one_shot.sh (one-shot fetch and feed
#   against /bin/true and redis-cli GET) and tail_streams.sh (tails and
#   their latency against the local follower), and last the request
#   model's table of peer_table.sh (every row beside its peer in
#   interleaved rounds, and the server's CPU per request), printed whole.
# A baseline that cannot run here (nginx, redis-server, h2load missing)
# leaves its rows "not measured"; every script's own output is kept in the
# log named at the end.
# Usage: bench/figures.sh [build-dir] [messages] [seconds per h2load run] [rounds of peer_table.sh]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-100000}
seconds=${3:-5}
rounds=${4:-3}
log=$(mktemp /tmp/tarnwick-figures.XXXXXX)

run_part() {
  echo "== $*" >> "$log"
  "$@" >> "$log" 2>&1 || echo "(exit $?)" >> "$log"
}
run_part bash "$here/bench/serve_requests.sh" "$build" "$seconds" 16 4 10
run_part bash "$here/bench/serve_requests.sh" "$build" "$seconds" 64 4 10
run_part bash "$here/bench/pool_routes.sh" "$build" 20000
# Appends long enough that the pool's first open, on the blocking pool,
# is not the run.
run_part bash "$here/bench/request_path.sh" 3 "$count" "$seconds" "$build"
run_part bash "$here/bench/remote_commands.sh" "$build" "$count"
run_part bash "$here/bench/stream_commands.sh" "$build" "$count"
run_part bash "$here/bench/one_shot.sh" "$build"
run_part bash "$here/bench/tail_streams.sh" "$build" "$count"
run_part bash "$here/bench/peer_table.sh" --rounds "$rounds" --messages "$count" --seconds "$seconds" "$build"

python3 - "$log" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
parts = text.split("\n== ")

def part(name, index=0):
    found = [p for p in parts if name in p.split("\n", 1)[0]]
    return found[index] if index < len(found) else ""

def grab(block, pattern):
    m = re.search(pattern, block)
    return m.group(1) if m else None

rows = []
def row(measure, value, goal):
    rows.append((measure, value if value is not None else "not measured", goal))

for i, clients in enumerate((16, 64)):
    b = part("serve_requests.sh", i)
    row(f"GET /healthz, HTTP/1.1 keep-alive, {clients} clients, serve/nginx",
        grab(b, r"HTTP/1\.1 keep-alive:.*serve/nginx ([0-9.]+)"), ">= 0.9")
    row(f"GET /healthz, h2c 10 streams, {clients} clients, serve/nginx",
        grab(b, r"HTTP/2 prior knowledge.*serve/nginx ([0-9.]+)"), ">= 1")
row("JSON append over HTTP, 16 clients, against local feed",
    grab(part("pool_routes.sh"), r"HTTP append / local feed: ([0-9.]+)"), ">= 0.5")
q = part("request_path.sh")
for clients in (1, 16):
    row(f"JSON append over HTTP, {clients} client{'s' if clients > 1 else ''}, against redis-benchmark XADD",
        grab(q, rf"JSON append over HTTP, {clients} clients?: .*; redis-benchmark XADD -c {clients} .*; ratio ([0-9.]+)"),
        ">= 1")
    row(f"JSON append over HTTP, {clients} client{'s' if clients > 1 else ''}, against local feed (rounds)",
        grab(q, rf"JSON append over HTTP, {clients} clients?: .*; local feed .*; ratio ([0-9.]+)"),
        ">= 0.3" if clients > 1 else "")
r = part("remote_commands.sh")
row("remote feed from a file, against local feed", grab(r, r"HTTP/local rate ([0-9.]+)\n*one-shot"), ">= 0.15")
s = part("stream_commands.sh")
row("local feed (fast), against redis-cli --pipe XADD", grab(s, r"feed fast/redis ([0-9.]+)"), ">= 0.5")
row("local feed (fast), against a flock/write loop", grab(s, r"feed fast:.*feed/flock ([0-9.]+)"), "")
row("local feed (flush), against a flock/write/fdatasync loop", grab(s, r"feed flush:.*feed/flock ([0-9.]+)"), "")
t = part("tail_streams.sh")
row("tail of the retained messages over HTTP, against local follow --no-follow",
    grab(t, r"tail/follow rate: JSON lines ([0-9.]+)"), ">= 0.9")
row("remote follow --no-follow, against local", grab(r, r"follow --no-follow.*\n.*HTTP/local rate ([0-9.]+)"), ">= 0.5")
lat = re.findall(r"append-to-delivery latency, ([^:]*): tail/follow median ([0-9.]+)", t)
for label, ratio in lat:
    row(f"append-to-delivery latency ({label}), tail/follow median", ratio, "<= 2")
p99 = re.findall(r"append-to-delivery latency, ([^,]*), tail\s*: median [0-9.]+ ms, p99 ([0-9.]+) ms", t)
for label, ms in p99:
    row(f"append-to-delivery latency ({label}), tail p99 ms", ms, "<= 20")
row("one-shot remote fetch, against one curl (time)", grab(r, r"fetch/curl time ([0-9.]+)"), "<= 1.1")
o = part("one_shot.sh")
row("one-shot local fetch, against /bin/true (time)", grab(o, r"fetch of one message: ([0-9.]+)x"), "<= 2")
row("one-shot local fetch, against /bin/true (time, runs in turn)", grab(o, r"runs in turn: fetch ([0-9.]+)x"), "<= 2")
row("one-shot local feed, against /bin/true (time)", grab(o, r"feed of one message: ([0-9.]+)x"), "<= 2")
row("one-shot local fetch, against redis-cli GET (time)", grab(o, r"fetch against redis-cli GET \(time\): ([0-9.]+)"), "")
row("one-shot local fetch, against the floor of its shared libraries (time)",
    grab(o, r"fetch against the floor \(time\): ([0-9.]+)"), "")

width = max(len(m) for m, _, _ in rows)
print(f"{'measure':<{width}}  {'ratio':>12}  goal")
for m, v, g in rows:
    print(f"{m:<{width}}  {v:>12}  {g}")

table = part("peer_table.sh").split("\n", 1)[1:]
if table:
    print()
    print("\n".join(line for line in table[0].splitlines() if not line.startswith("round ")))
PY
echo "(each script's output: $log)"
