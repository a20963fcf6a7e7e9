#!/usr/bin/env bash
# Builds one libFuzzer target per UDP datagram decoder with clang (not part
# of CI) and runs each for a bounded time.
# Usage: fuzz_udp_wire.sh [seconds per decoder] [workdir] [decoder...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
work=${2:-$here/build-fuzz}
shift $(( $# > 2 ? 2 : $# ))
decoders=("$@")
[ ${#decoders[@]} -gt 0 ] || decoders=(header subscribe challenge progress skip failure data append)
flags=(-std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$here/src")
sources=("$here/src/api/udp_wire.cpp" "$here/src/core/utf8.cpp" "$here/src/core/json_string.cpp")
for d in "${decoders[@]}"; do
  mkdir -p "$work/udp_$d/corpus"
  clang++ "${flags[@]}" -DUDP_DECODER="$d" "$here/fuzz/udp_wire_fuzz.cpp" "${sources[@]}" -lsimdjson \
    -o "$work/udp_$d/fuzz"
done
# Seeds: one valid body or datagram per decoder.
seed() { [ -d "$work/udp_$1/corpus" ] && printf '%b' "$2" > "$work/udp_$1/corpus/seed" || true; }
seed header '\x00TUDP\x01\x02\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f'
seed subscribe '{"selection":{"pool":"events","start":{"kind":"last","value":3},"live":true},"cookie":{"expires_ms":10000,"mac":"abc"}}   '
seed challenge '{"cookie":{"expires_ms":10000,"mac":"AAAA"}}'
seed progress '{"start_seq":41,"next_seq":41,"end_seq":null,"lease_ms":30000,"terminal":false,"retention_gap":false}'
seed skip '{"first":7,"last":8,"reason":"oversized"}'
seed failure '{"kind":"Busy","message":"UDP follower capacity reached \\u00e9"}'
seed data '\x00TUDP\x01\x07\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x06'
seed append 'events\x00{"data":{}}'
for d in "${decoders[@]}"; do
  (cd "$work/udp_$d" && ./fuzz -max_total_time="$secs" -max_len=8192 -timeout=10 -print_final_stats=1 corpus)
done
