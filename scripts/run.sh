#!/usr/bin/env bash
# Sets up the machine, builds tarnwick and runs its main job.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
# The program alone: the main job runs nothing else, and the test and
# benchmark programs are most of the tree (scripts/test.sh builds them).
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo --target tarnwick > /dev/null
if [ "$#" -gt 0 ]; then
  exec ./build/tarnwick "$@"
fi
# The main job: a pool in a fresh directory, a few messages fed into it, and
# those messages read back one by one and as recent history.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
tw() { ./build/tarnwick --dir "$dir" "$@"; }
tw feed demo --create --data --tag greeting '{"from":"alice","msg":"hello"}'
printf '%s\n' '{"data":{"from":"bob","msg":"hi alice"}}' '{"meta":{"tags":["question"]},"data":{"from":"alice","msg":"lunch?"}}' \
  | tw feed demo
echo "--- fetch demo 2"
tw fetch demo 2
echo "--- follow demo --tail 3 --no-follow"
tw follow demo --tail 3 --no-follow
