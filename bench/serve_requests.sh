#!/usr/bin/env bash
# Requests per second of `serve` next to nginx answering the same fixed JSON
# body, both on 127.0.0.1 and driven by h2load with the same parameters:
#   HTTP/1.1 with keep-alive (one request at a time per connection), and
#   HTTP/2 without TLS (prior knowledge) with several streams per connection;
# GET /healthz of the loopback listener against a location of nginx that
# returns {"ok":true} as application/json. nginx runs in the foreground from
# a configuration of its own in a temporary directory, with as many worker
# processes as `serve` has threads (the CPUs this process may run on).
# Usage: bench/serve_requests.sh [build-dir] [seconds] [clients] [h2load-threads] [h2-streams]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
seconds=${2:-10}
clients=${3:-64}
threads=${4:-4}
streams=${5:-10}
bin=$build/tarnwick
. "$here/bench/serve_common.sh"

for tool in h2load nginx python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "$tool missing (scripts/setup.sh installs nghttp2-client and nginx-light)" >&2
    exit 1
  fi
done

start_nginx
wait_for "http://127.0.0.1:$nginx_h1/healthz"
wait_for --http2-prior-knowledge "http://127.0.0.1:$nginx_h2/healthz"

# serve, on ports of its own; its loopback listener serves both protocols
# on one port.
start_serve "$bin" "$work/pools"
wait_for "http://$local_address/healthz"

# One h2load run; prints its requests/s after checking that none failed.
run() {
  local out
  out=$(h2load -c "$clients" -t "$threads" -D "$seconds" --warm-up-time=1 "$@")
  if ! grep -q ' 0 failed, 0 errored, 0 timeout' <<< "$out"; then
    echo "failed requests in h2load $*:" >&2
    grep -E '^(requests|status codes):' <<< "$out" >&2
    exit 1
  fi
  awk '/^finished in/ { sub(/,$/, "", $4); print $4 }' <<< "$out"
}

echo "h2load: $clients clients, $threads threads, ${seconds} s each after 1 s warm-up, GET /healthz on 127.0.0.1"
report() {
  local label=$1 serve_rate=$2 nginx_rate=$3
  python3 -c 'import sys; l, s, n = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]); print(f"{l}: serve {s:,.0f} req/s; nginx {n:,.0f} req/s; serve/nginx {s / n:.2f}")' \
    "$label" "$serve_rate" "$nginx_rate"
}
serve_h1=$(run --h1 "http://$local_address/healthz")
nginx_h1_rate=$(run --h1 "http://127.0.0.1:$nginx_h1/healthz")
report "HTTP/1.1 keep-alive" "$serve_h1" "$nginx_h1_rate"
serve_h2=$(run -m "$streams" "http://$local_address/healthz")
nginx_h2_rate=$(run -m "$streams" "http://127.0.0.1:$nginx_h2/healthz")
report "HTTP/2 prior knowledge, $streams streams per connection" "$serve_h2" "$nginx_h2_rate"
