# Sourced by the server benchmarks: makes the scratch directory $work,
# starts `tarnwick serve` on free loopback ports with its state, registry
# entry and ready file inside $work, and on exit stops it (and whatever the
# script's own before_cleanup stops) and removes $work.
#   start_serve BIN POOL_DIR [serve options...]
# sets serve_pid and local_address (the loopback listener's host:port).
#   best_of COMMAND... prints the best of five wall-clock runs.
#   write_messages FILE COUNT writes COUNT small JSON-lines messages to FILE.
work=$(mktemp -d)
serve_pid=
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
