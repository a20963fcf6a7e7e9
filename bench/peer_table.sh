#!/usr/bin/env bash
# The request model's table in one run: every row beside its peer, in
# interleaved rounds (peer, each build, peer, each build ...), each figure
# the median of its rounds' ratios with their range:
#   JSON append over HTTP with 1 and 16 clients, against redis-benchmark
#   XADD with as many clients;
#   GET /healthz over HTTP/1.1 keep-alive and h2c (10 streams), 16 and 64
#   clients, against nginx with as many workers as serve has threads;
#   follow --no-follow --format json of the retained messages against
#   jq -c ., and with --where '.data.n > 50000' against jq -c 'select(...)'
#   (CPU time);
#   feed from a file against redis-cli --pipe of the same XADDs;
#   one-shot fetch and feed of one message against /bin/true (runs in turn),
#   with their page faults;
#   20 idle followers' CPU against 20 C loops sleeping 50 ms;
#   the server's CPU per request (user + system of the server process over
#   a fixed count) for GET /healthz over HTTP/1.1 and h2c against nginx's
#   workers, and for an append against redis-server's XADD, with the
#   system calls a request (strace -c -f over a smaller count).
# The messages are of one shape, n counting up and v varying:
#   {"data":{"n":7,"kind":"tick","host":"web-04","v":0.394823,"ok":true},"meta":{"tags":["t"]}}
# The servers (serve, nginx, redis-server) run on the first --cpus CPUs this
# script may use and the clients on the next as many (without that many
# CPUs, anywhere). Every server binds 127.0.0.1 on a free port and is
# stopped on exit; the scratch directory is removed.
# Given several builds, each is measured in every round and its ratio to
# the first build is printed as well.
# Usage: bench/peer_table.sh [--cpus N] [--rounds N] [--messages N] [--appends N]
#          [--requests N] [--seconds S] [--idle-seconds S] [--one-shot-runs N]
#          [--no-syscalls] [build-dir...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cpus=4
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --no-syscalls) args+=("$1"); shift ;;
    --*) args+=("$1" "$2"); shift 2 ;;
    *) break ;;
  esac
done
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/build")
for tool in h2load nginx redis-server redis-benchmark redis-cli jq taskset python3 curl cc; do
  if ! command -v "$tool" > /dev/null; then
    echo "$tool missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
# Two disjoint sets of CPUs from this process's own, if it has enough.
read -r server_cpus client_cpus < <(python3 -c '
import os, sys
n = int(sys.argv[1])
mine = sorted(os.sched_getaffinity(0))
if n > 0 and len(mine) >= 2 * n:
    print(",".join(map(str, mine[:n])), ",".join(map(str, mine[n:2 * n])))
else:
    print("- -")' "$cpus")
server_prefix=()
client_prefix=()
if [ "$server_cpus" != - ]; then
  server_prefix=(taskset -c "$server_cpus")
  client_prefix=(taskset -c "$client_cpus")
fi
. "$here/bench/serve_common.sh"

start_nginx
wait_for "http://127.0.0.1:$nginx_h1/healthz"
wait_for --http2-prior-knowledge "http://127.0.0.1:$nginx_h2/healthz"
start_redis
[ "$redis_port" != 0 ] || exit 1
cc -O2 -o "$work/sleep_loop" "$here/bench/sleep_loop.c"

SERVER_CPUS=$server_cpus CLIENT_CPUS=$client_cpus python3 "$here/bench/peer_table.py" \
  --work "$work" --nginx "$nginx_pid,$nginx_h1,$nginx_h2" --redis "$redis_pid,$redis_port" \
  "${args[@]}" "${builds[@]}"
