#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need
# (Chromium for the browser tests of the UI), and the npm packages of the tests.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libsimdjson-dev libyaml-dev libssl-dev libcurl4-openssl-dev
  libboost1.81-dev libnghttp2-dev libspdlog-dev libfmt-dev libidn2-dev libunistring-dev libacl1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zsh fish elvish bash-completion tmux hyperfine redis-server redis-tools
  curl nghttp2-client nginx-light libnss3-tools
  ccache lld sudo acl
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm for the MCP interoperability tests (tests/npm). A Node.js
# from elsewhere brings its own npm and conflicts with Debian's npm package,
# so the Debian packages are wanted only for a command that is missing.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The test scripts' npm packages, exactly as the lock file pins them; skipped
# while node_modules was installed from the same lock file.
npm_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/npm"
if [ -f "$npm_dir/package-lock.json" ]; then
  stamp="$npm_dir/node_modules/.tarnwick-lock-sha256"
  lock_sum=$(sha256sum "$npm_dir/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$lock_sum" > "$stamp"
  fi
fi
