# Sourced by the server benchmarks: makes the scratch directory $work,
# starts `tarnwick serve` on free loopback ports with its state, registry
# entry and ready file inside $work, and on exit stops it (and whatever the
# script's own before_cleanup stops) and removes $work.
#   start_serve BIN POOL_DIR [serve options...]
# sets serve_pid and local_address (the loopback listener's host:port).
#   best_of COMMAND... prints the best of five wall-clock runs.
#   write_messages FILE COUNT writes COUNT small JSON-lines messages to FILE.
#   free_port prints a free TCP port of 127.0.0.1.
#   wait_for [curl options...] URL waits until URL answers.
#   start_nginx starts nginx answering GET /healthz with {"ok":true}, with as
#     many workers as `serve` has threads, on $nginx_h1 (HTTP/1.1) and
#     $nginx_h2 (h2c, prior knowledge); stopped on exit.
#   start_redis starts redis-server without persistence on $redis_port;
#     stopped on exit. Without redis-server or redis-cli it says so and
#     sets redis_port to 0: no redis baseline.
# A script that sets server_prefix (e.g. taskset -c 0-3) before these has
# nginx and redis-server run under it, nginx with a worker per CPU it gives.
work=$(mktemp -d)
[ -n "${server_prefix+set}" ] || server_prefix=()
serve_pid=
nginx_pid=
redis_pid=
stop_pid() {
  if [ -n "$1" ]; then
    kill -INT "$1" 2> /dev/null || true
    wait "$1" 2> /dev/null || true
  fi
}
stop_serve() {
  stop_pid "$serve_pid"
  serve_pid=
}
cleanup() {
  if [ "$(type -t before_cleanup)" = function ]; then before_cleanup; fi
  stop_pid "$nginx_pid"
  stop_pid "$redis_pid"
  stop_serve
  rm -rf "$work"
}
trap cleanup EXIT

best_of() {
  python3 - "$@" << 'EOF'
import subprocess, sys, time
runs = []
for _ in range(5):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    runs.append(time.perf_counter() - t)
print(f"{min(runs) * 1000:.0f} ms")
EOF
}

write_messages() {
  python3 - "$1" "$2" << 'EOF'
import json, sys
with open(sys.argv[1], "w") as out:
    for i in range(int(sys.argv[2])):
        out.write(json.dumps({"meta": {"tags": ["bench"]},
                              "data": {"i": i, "name": f"message number {i}", "ok": True}}) + "\n")
EOF
}

start_serve() {
  local bin=$1 pools=$2
  shift 2
  mkdir -p "$work/home"
  HOME=$work/home TARNWICK_SERVE_READY_FILE=$work/ready NO_COLOR=1 \
    "$bin" --dir "$pools" serve --bind 127.0.0.1:0 --remote-bind 127.0.0.1:0 "$@" \
    > "$work/serve.log" 2>&1 &
  serve_pid=$!
  for _ in $(seq 300); do
    [ -s "$work/ready" ] && break
    if ! kill -0 "$serve_pid" 2> /dev/null; then
      cat "$work/serve.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  [ -s "$work/ready" ] || { echo "serve did not become ready" >&2; cat "$work/serve.log" >&2; exit 1; }
  local_address=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])))' \
    "$pools/.tarnwick-serve/local.json")
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {
  for _ in $(seq 100); do
    curl -q -sf -o /dev/null "$@" && return 0
    sleep 0.1
  done
  echo "no answer from ${*: -1}" >&2
  exit 1
}

# One plain port for HTTP/1.1 and one with http2, which on a port without
# TLS speaks HTTP/2 with prior knowledge only. keepalive_requests is raised
# so that connections are not closed after 1000 requests, which h2load
# would count as failures. The workers match serve's threads, one per CPU
# this process may run on (nproc reads the same affinity mask).
start_nginx() {
  nginx_h1=$(free_port)
  nginx_h2=$(free_port)
  mkdir -p "$work/nginx"
  local location='location = /healthz { default_type application/json; return 200 '"'"'{"ok":true}'"'"'; }'
  cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $("${server_prefix[@]}" nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_h1; $location }
  server { listen 127.0.0.1:$nginx_h2 http2; $location }
}
EOF
  "${server_prefix[@]}" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
}

start_redis() {
  redis_port=0
  if ! command -v redis-server > /dev/null || ! command -v redis-cli > /dev/null; then
    echo "redis-server or redis-cli missing (scripts/setup.sh installs them): no redis baseline" >&2
    return 0
  fi
  redis_port=$(free_port)
  mkdir -p "$work/redis"
  "${server_prefix[@]}" redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no --daemonize no \
    --protected-mode yes --dir "$work/redis" > "$work/redis/log" 2>&1 &
  redis_pid=$!
  for _ in $(seq 100); do
    [ "$(redis-cli -h 127.0.0.1 -p "$redis_port" ping 2> /dev/null)" = PONG ] && return 0
    sleep 0.1
  done
  echo "redis-server did not answer on 127.0.0.1:$redis_port" >&2
  cat "$work/redis/log" >&2
  exit 1
}
