#!/usr/bin/env bash
# Configures and builds one tree, or only the targets named with --target.
# Usage: build.sh <build-dir> [cmake options...] [--target NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
options=() targets=()
while [ "$#" -gt 0 ]; do
  if [ "$1" = --target ] && [ "$#" -gt 1 ]; then
    targets+=("$2"); shift 2
  else
    options+=("$1"); shift
  fi
done
# A compiler cache when there is one: a machine that keeps ~/.cache between
# runs compiles only what changed. Precompiled headers are cached only with
# this sloppiness (the header's time stamps are not part of the result).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
cmake -S "$here" -B "$dir" -G Ninja "${launcher[@]}" "${options[@]}" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
jobs=${TARNWICK_JOBS:-$(nproc)}
ninja -C "$dir" -j "$jobs" "${targets[@]}"
