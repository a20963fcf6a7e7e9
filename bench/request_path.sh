#!/usr/bin/env bash
# The server's request path next to its peers, in interleaved rounds of one
# run (the load of a shared machine drifts; only ratios of the same run
# count), each figure the median of its rounds:
#   POST /v0/pools/NAME/append over HTTP/1.1 keep-alive with 1 and 16
#   clients (h2load --h1, up to 4 client threads), against
#   redis-benchmark XADD with as many clients (one thread: its best figure
#   here) on a redis-server without persistence, and against local
#   `feed` of the same messages from a file;
#   GET /healthz over HTTP/1.1 keep-alive and h2c (10 streams per
#   connection) with 16 and 64 clients, against nginx returning the same
#   body with as many workers as `serve` has threads.
# Every server binds 127.0.0.1 on a free port and is stopped on exit.
# Given more than one build, each round measures every build in turn, and
# the ratios of each build to the first are printed as well.
# Usage: bench/request_path.sh [rounds] [messages] [seconds per h2load run] [build-dir...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
count=${2:-100000}
seconds=${3:-3}
shift $(($# < 3 ? $# : 3))
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/build")
for tool in h2load nginx redis-server redis-benchmark redis-cli python3 curl; do
  if ! command -v "$tool" > /dev/null; then
    echo "$tool missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
. "$here/bench/serve_common.sh"

start_nginx
wait_for "http://127.0.0.1:$nginx_h1/healthz"
wait_for --http2-prior-knowledge "http://127.0.0.1:$nginx_h2/healthz"
start_redis

BENCH_DIR="$here/bench" python3 - "$work" "$rounds" "$count" "$seconds" "$nginx_h1" "$nginx_h2" "$redis_port" "${builds[@]}" <<'EOF'
import json, os, statistics, subprocess, sys, time
sys.path.insert(0, os.environ["BENCH_DIR"])
from bench_lib import Serve, append_rate, healthz_rate, pool_size, xadd_rate

work, rounds, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
nginx_h1, nginx_h2, redis_port = sys.argv[5], sys.argv[6], sys.argv[7]
builds = sys.argv[8:]
message = {"data": {"n": 1, "kind": "tick", "host": "a1"}, "tags": ["t"]}
body = os.path.join(work, "append.json")
with open(body, "w") as f:
    json.dump(message, f)
payload = json.dumps(message, separators=(",", ":"))
lines = os.path.join(work, "messages.jsonl")
with open(lines, "w") as f:
    for _ in range(count):
        f.write('{"data":{"n":1,"kind":"tick","host":"a1"},"meta":{"tags":["t"]}}\n')
size = pool_size(count)


def healthz(url, clients, h2c):
    return healthz_rate(url, clients, seconds, h2c)


def feed_rate(serve):
    t = time.perf_counter()
    subprocess.run([serve.bin, "--dir", serve.pools, "feed", "feed_bench", "--create", "--create-size", size,
                    "-f", lines], check=True, stdout=subprocess.DEVNULL, env=serve.env)
    rate = count / (time.perf_counter() - t)
    subprocess.run([serve.bin, "--dir", serve.pools, "pool", "delete", "feed_bench"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=serve.env)
    return rate


measures = {}  # (who, measure) -> [rates]


def note(who, measure, rate):
    measures.setdefault((who, measure), []).append(rate)


labels = [f"build {i + 1}" for i in range(len(builds))] if len(builds) > 1 else ["serve"]
for r in range(rounds):
    for clients in (1, 16):
        note("redis", f"append {clients}", xadd_rate(redis_port, clients, count, payload))
    for clients in (16, 64):
        note("nginx", f"h1 {clients}", healthz(f"http://127.0.0.1:{nginx_h1}/healthz", clients, False))
        note("nginx", f"h2c {clients}", healthz(f"http://127.0.0.1:{nginx_h2}/healthz", clients, True))
    # The builds in a different order each round: none always runs first.
    order = list(range(len(builds)))
    order = order[r % len(order):] + order[:r % len(order)]
    for i in order:
        serve = Serve(builds[i], f"{r}-{i}", work)
        try:
            for clients in (1, 16):
                serve.fresh_pool()
                note(labels[i], f"append {clients}", append_rate(serve.base, clients, count, body))
            note(labels[i], "feed", feed_rate(serve))
            for clients in (16, 64):
                note(labels[i], f"h1 {clients}", healthz(serve.base + "/healthz", clients, False))
                note(labels[i], f"h2c {clients}", healthz(serve.base + "/healthz", clients, True))
        finally:
            serve.stop()
    print(f"round {r + 1} of {rounds} done", file=sys.stderr)


def med(who, measure):
    return statistics.median(measures[(who, measure)])


print(f"{rounds} interleaved rounds, medians; {count} appends, h2load runs of {seconds} s after 1 s warm-up, "
      f"nginx with {os.cpu_count() and len(os.sched_getaffinity(0))} workers")
rows = [("JSON append over HTTP, 1 client", "append 1", "redis", "redis-benchmark XADD -c 1"),
        ("JSON append over HTTP, 16 clients", "append 16", "redis", "redis-benchmark XADD -c 16"),
        ("JSON append over HTTP, 1 client", "append 1", "feed", "local feed"),
        ("JSON append over HTTP, 16 clients", "append 16", "feed", "local feed"),
        ("GET /healthz, HTTP/1.1 keep-alive, 16 clients", "h1 16", "nginx", "nginx"),
        ("GET /healthz, HTTP/1.1 keep-alive, 64 clients", "h1 64", "nginx", "nginx"),
        ("GET /healthz, h2c 10 streams, 16 clients", "h2c 16", "nginx", "nginx"),
        ("GET /healthz, h2c 10 streams, 64 clients", "h2c 64", "nginx", "nginx")]
for label in labels:
    for text, measure, peer, peer_text in rows:
        rate = med(label, measure)
        base = med(label, "feed") if peer == "feed" else med(peer, measure)
        print(f"{label}: {text}: {rate:,.0f}/s; {peer_text} {base:,.0f}/s; ratio {rate / base:.2f}")
if len(labels) > 1:
    for label in labels[1:]:
        for measure in ("append 1", "append 16", "feed", "h1 16", "h1 64", "h2c 16", "h2c 64"):
            print(f"{label} / {labels[0]}: {measure}: {med(label, measure) / med(labels[0], measure):.2f}")
EOF
