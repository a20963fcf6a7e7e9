#!/usr/bin/env bash
# The service commands against a private service manager (run as root):
#   `serve status --all` with 20 installed servers and 20 stale registry
#   entries, against one `ps -e` of the same machine;
#   `serve restart` from the command to the first answered /healthz of the
#   restarted server, against a foreground `serve` from its start to its
#   first answered /healthz.
# Prints each pair and its ratio. Everything it installs is uninstalled.
# Usage: bench/service_commands.sh [build-dir] [services]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
count=${2:-20}
bin=$build/tarnwick
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing services needs root"; exit 0; }
. "$here/bench/serve_common.sh"

chmod 755 "$work"
export HOME=$work/home NO_COLOR=1
export TARNWICK_SERVICE_MANAGER_SOCKET=$work/run/manager.sock
export TARNWICK_SERVICE_MANAGER_STATE=$work/manager
export TARNWICK_PROGRAM_FILES=$work/opt
mkdir -p "$HOME"
"$build/tarnwick-service-manager" > "$work/manager.log" 2>&1 &
manager_pid=$!
for _ in $(seq 200); do grep -q ready "$work/manager.log" && break; sleep 0.05; done

read -r -a ports <<< "$(python3 -c '
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$((count * 2 + 2))")"
before_cleanup() {
  for i in $(seq "$count"); do
    "$bin" --dir "$work/pools-$i" serve uninstall > /dev/null 2>> "$work/uninstall.log" || cat "$work/uninstall.log" >&2
  done
  stop_pid "$manager_pid"
}
for i in $(seq "$count"); do
  "$bin" --dir "$work/pools-$i" --format json serve install \
    --bind "127.0.0.1:${ports[$((i * 2 - 2))]}" --remote-bind "127.0.0.1:${ports[$((i * 2 - 1))]}" > /dev/null
done
# Stale entries: foreground servers killed before they could remove theirs.
for i in $(seq "$count"); do
  export TARNWICK_SERVE_READY_FILE=$work/ready-$i
  "$bin" --dir "$work/stale-$i" serve --bind 127.0.0.1:0 --remote-bind 127.0.0.1:0 2> /dev/null &
  pid=$!
  for _ in $(seq 400); do [ -s "$TARNWICK_SERVE_READY_FILE" ] && break; sleep 0.01; done
  kill -9 "$pid"
  wait "$pid" 2> /dev/null || true
done
unset TARNWICK_SERVE_READY_FILE
listed=$("$bin" --format json serve status --all | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
echo "serve status --all lists $listed servers ($(ls "$HOME/.tarnwick/servers" | wc -l) registry entries)"

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.1f}')" "$@"; }
status_ms=$(best_of "$bin" --format json serve status --all | sed 's/ ms//')
ps_ms=$(best_of ps -e | sed 's/ ms//')
echo "serve status --all: $status_ms ms; ps -e: $ps_ms ms; ratio $(ratio "$status_ms" "$ps_ms")"

# Prints the milliseconds from starting COMMAND... to the first /healthz
# answer at ADDRESS after the address stopped answering (a new server:
# from the start), then the command's pid; the command is not waited for.
until_healthy() {
  python3 - "$@" << 'EOF'
import subprocess, sys, time, urllib.request
address, command = sys.argv[1], sys.argv[2:]
def answers():
    try:
        with urllib.request.urlopen(f"http://{address}/healthz", timeout=0.3) as r:
            return r.status == 200
    except Exception:
        return False
went_down = not answers()
t = time.perf_counter()
child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while True:
    up = answers()
    if not up:
        went_down = True
    elif went_down:
        break
    if time.perf_counter() - t > 60:
        sys.exit("no answer within 60 s")
    time.sleep(0.002)
print(f"{(time.perf_counter() - t) * 1000:.0f} {child.pid}")
EOF
}
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.0f}')" "$@"; }
restarts=()
foregrounds=()
for _ in 1 2 3 4 5; do
  read -r ms pid <<< "$(until_healthy "127.0.0.1:${ports[0]}" "$bin" --dir "$work/pools-1" serve restart)"
  restarts+=("$ms")
  while kill -0 "$pid" 2> /dev/null; do sleep 0.01; done
  fg_port=${ports[$((count * 2))]}
  read -r ms pid <<< "$(until_healthy "127.0.0.1:$fg_port" "$bin" --dir "$work/fg" serve --bind "127.0.0.1:$fg_port" \
    --remote-bind "127.0.0.1:${ports[$((count * 2 + 1))]}")"
  foregrounds+=("$ms")
  kill -INT "$pid"
  while kill -0 "$pid" 2> /dev/null; do sleep 0.01; done
done
restart_ms=$(median "${restarts[@]}")
fg_ms=$(median "${foregrounds[@]}")
echo "serve restart to /healthz: $restart_ms ms (median of 5); foreground serve to /healthz: $fg_ms ms; ratio $(ratio "$restart_ms" "$fg_ms")"
