#!/usr/bin/env bash
# Sets up the machine, builds warning-free, runs every test, then runs the
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
jobs=${TARNWICK_JOBS:-$(nproc)}
# Many tests spend their time waiting (a lease lapsing, a lock wait, a
# server's drain), so twice as many run at a time as there are cores; the
# load tests run alone (RUN_SERIAL) and keep the others' margins.
test_jobs=${TARNWICK_TEST_JOBS:-$((2 * jobs))}
# A fresh clone lands in a new directory each time: with paths taken
# relative to it (and the working directory left out of the hash), the
# compiler cache that the machine keeps serves every clone. Debug line
# tables then name the directory of the build that filled the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# No debug information in the test builds but line tables for sanitizer
# reports: it is a third of the compile time, and CI may have two cores.
# Nor the benchmark programs, which no test runs. The test programs' own
# code at -Og: over half of the build is their code generation at -O2.
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DTARNWICK_WERROR=ON -DTARNWICK_BENCH=OFF -DTARNWICK_TEST_OPTIONS=-Og
ctest --test-dir build -j "$test_jobs" --output-on-failure --timeout 600

# The test programs' own code without the null and alignment checks, which
# cost a third of their compile time; what they test keeps every check.
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DTARNWICK_WERROR=ON \
  -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCH=OFF -DTARNWICK_TEST_OPTIONS=-fno-sanitize=null,alignment
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$test_jobs" --output-on-failure --timeout 900
