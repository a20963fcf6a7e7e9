#!/usr/bin/env bash
# Builds the Lite3 fuzz target with clang and libFuzzer (not part of CI) and
# runs it for a bounded time. Usage: fuzz_lite3.sh [seconds] [workdir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
work=${2:-$here/build-fuzz}
mkdir -p "$work/corpus"
flags=(-std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$here/src")
# The target uses the codec's flat interface only (no Error record), which
# this clang's standard library mode can build.
clang++ "${flags[@]}" "$here/fuzz/lite3_fuzz.cpp" \
  "$here"/src/core/lite3_codec/*.cpp "$here/src/core/json_number.cpp" \
  -lsimdjson -o "$work/lite3_fuzz"
# Seeds: a few encoded documents, written by a small driver of the codec.
cat > "$work/seed.cpp" <<'CPP'
#include <cstdio>
#include <string>
#include <vector>
#include "core/lite3_codec/json.hpp"
int main(int argc, char** argv) {
  const char* texts[] = {R"({"meta":{"tags":["a"]},"data":{"x":1,"y":[1.5,"s",null,true]}})",
                         R"([[],{},[{"k":"v"}]])", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})"};
  for (int i = 0; i < 3; ++i) {
    std::vector<unsigned char> buf(4096, 0);
    std::size_t used = 0;
    if (tarnwick::lite3_encode_json_text(texts[i], buf.data(), &used, buf.size()) != 0) return 1;
    std::string path = std::string(argv[1]) + "/seed" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(buf.data(), 1, used, f);
    std::fclose(f);
  }
  return argc > 5;
}
CPP
clang++ -std=c++2b -O1 -I"$here/src" "$work/seed.cpp" \
  "$here"/src/core/lite3_codec/*.cpp "$here/src/core/json_number.cpp" \
  -lsimdjson -o "$work/seed"
"$work/seed" "$work/corpus"
cd "$work"
"$work/lite3_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 -print_final_stats=1 "$work/corpus"
