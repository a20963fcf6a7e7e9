#!/usr/bin/env bash
# The commands' remote branches next to their local runs, in the same run,
# against a `serve` this script starts on free loopback ports:
#   follow --no-follow of the retained messages over HTTP (and over HTTPS
#   when the build has `access connect`) against the local follow;
#   feed of the messages from a file over HTTP against the local feed;
#   one-shot fetch of one message over HTTP against one curl of its URL.
# Prints each pair and its ratio (remote rate / local rate, or the time
# ratio for the one-shot fetch).
# Usage: bench/remote_commands.sh [build-dir] [messages]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-100000}
bin=$build/tarnwick
. "$here/bench/serve_common.sh"

pools=$work/pools
export TARNWICK_SERVE_READY_FILE=$work/ready NO_COLOR=1
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"
write_messages "$work/messages.jsonl" "$count"
for pool in big fed-local fed-remote; do
  "$bin" --dir "$pools" pool create "$pool" --size 256M > /dev/null
done
"$bin" --dir "$pools" feed big -f "$work/messages.jsonl" > /dev/null

start_serve "$bin" "$pools"
base="http://$local_address"

ms() { sed 's/ ms//'; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$@"; }
# Wall-clock milliseconds of one run.
once() {
  python3 - "$@" << 'EOF'
import subprocess, sys, time
t = time.perf_counter()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(f"{(time.perf_counter() - t) * 1000:.0f}")
EOF
}

echo "follow --no-follow of $count messages (best of five):"
local_follow=$(best_of "$bin" --dir "$pools" follow big --no-follow --tail "$count" --format json | ms)
http_follow=$(best_of "$bin" follow "$base/big" --no-follow --tail "$count" --format json | ms)
echo "  local: $local_follow ms; HTTP: $http_follow ms; HTTP/local rate $(ratio "$local_follow" "$http_follow")"
"$bin" --dir "$pools" follow big --no-follow --tail "$count" --format json > "$work/local.jsonl"
"$bin" follow "$base/big" --no-follow --tail "$count" --format json > "$work/http.jsonl"
cmp -s "$work/local.jsonl" "$work/http.jsonl" && echo "  (the remote output equals the local one byte for byte)"

if "$bin" access --help > /dev/null 2>&1; then
  key=$("$bin" --dir "$pools" access invite bench --format json 2> /dev/null |
    python3 -c 'import json, sys; print(json.load(sys.stdin).get("access_key", ""))' 2> /dev/null || true)
  https=$(curl -sS "$base/v0/serve/status" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("remote_url") or "")')
  if [ -n "$key" ] && [ -n "$https" ] && printf '%s\n' "$key" | "$bin" access connect "$https" > /dev/null 2>&1; then
    https_follow=$(best_of "$bin" follow "${https%/}/big" --no-follow --tail "$count" --format json | ms)
    echo "  HTTPS: $https_follow ms; HTTPS/local rate $(ratio "$local_follow" "$https_follow")"
  else
    echo "  HTTPS: skipped (no saved connection could be made to ${https:-a remote listener})"
  fi
else
  echo "  HTTPS: skipped (this build has no access command to save a connection)"
fi

echo "feed of $count messages from a file (one run each):"
local_feed=$(once "$bin" --dir "$pools" feed fed-local -f "$work/messages.jsonl")
http_feed=$(once "$bin" feed "$base/fed-remote" -f "$work/messages.jsonl")
echo "  local: $local_feed ms; HTTP: $http_feed ms; HTTP/local rate $(ratio "$local_feed" "$http_feed")"

echo "one-shot fetch of one message (best of five):"
curl_fetch=$(best_of curl -sS -o /dev/null "$base/v0/pools/big/messages/1" | ms)
tw_fetch=$(best_of "$bin" fetch "$base/big" 1 | ms)
echo "  curl: $curl_fetch ms; fetch: $tw_fetch ms; fetch/curl time $(ratio "$tw_fetch" "$curl_fetch")"
