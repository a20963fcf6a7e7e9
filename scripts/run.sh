#!/usr/bin/env bash
# Sets up the machine, builds tarnwick and runs its main job.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
./build/tarnwick "$@"
