#!/usr/bin/env bash
# Sets up the machine, builds tarnwick and runs its main job. With arguments,
# runs tarnwick with them instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
if [ $# -gt 0 ]; then
  exec ./build/tarnwick "$@"
fi
./build/tarnwick version
./build/tarnwick --help
