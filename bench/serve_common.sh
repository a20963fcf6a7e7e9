# Sourced by the server benchmarks: starts `tarnwick serve` on free
# loopback ports with its state, registry entry and ready file inside
# $work, and stops it on exit.
#   start_serve BIN POOL_DIR [serve options...]
# sets serve_pid and local_address (the loopback listener's host:port).
serve_pid=
stop_serve() {
  if [ -n "$serve_pid" ]; then
    kill -INT "$serve_pid" 2> /dev/null || true
    wait "$serve_pid" 2> /dev/null || true
    serve_pid=
  fi
}

start_serve() {
  local bin=$1 pools=$2
  shift 2
  mkdir -p "$work/state"
  XDG_STATE_HOME=$work/state TARNWICK_SERVE_READY_FILE=$work/ready NO_COLOR=1 \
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
