#!/usr/bin/env bash
# Reads whose cost should not depend on how large the pool is, on a full
# 1 GiB pool against the same on a full 1 MiB pool:
#   follow --tail 10 --no-follow (the newest ten, named by the index);
#   fetch of a sequence number outside the index (its slot is taken by a later
#   message), halfway through the retained messages the index no longer names.
# The 1 MiB pool gets 512 index slots so that it, too, retains messages
# outside its index. Prints wall-time ratios (large / small, 1.00 means the
# size does not matter) and the peak resident memory of each read.
# Not run in CI: it writes a 1 GiB pool into a temporary directory.
# Usage: bench/pool_size.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bin=$build/tarnwick
command -v hyperfine > /dev/null || { echo "hyperfine is required" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pools=$work/pools

message='{"data":{"kind":"tick","host":"a1","n":12345}}'

fill() {  # pool size index-capacity
  local args=(pool create "$1" --size "$2")
  [ -n "$3" ] && args+=(--index-capacity "$3")
  "$bin" --dir "$pools" "${args[@]}" > /dev/null
  # Enough messages to wrap the ring: each of these frames takes more than
  # 256 bytes.
  local bytes
  bytes=$(python3 -c 'import sys; s=sys.argv[1]; m={"K":1<<10,"M":1<<20,"G":1<<30}; print(int(s[:-1])*m[s[-1]])' "$2")
  "$bin" --dir "$pools" feed "$1" < <(yes "$message" | head -n $((bytes / 256))) > /dev/null
}

fill small 1M 512
fill large 1G ""

python3 - "$bin" "$pools" <<'EOF'
import json, os, resource, subprocess, sys

bin, pools = sys.argv[1], sys.argv[2]

def info(pool):
    out = subprocess.run([bin, "--dir", pools, "pool", "info", pool, "--format", "json"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)

def hyperfine(cmd):
    out = os.path.join(pools, "hf.json")
    subprocess.run(["hyperfine", "-N", "--warmup", "3", "--min-runs", "20", "--export-json", out,
                    "--output", "null", " ".join(cmd)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)["results"][0]["median"]

def peak_rss_mib(cmd):
    # Peak resident set of one run in a child of its own, so earlier runs do
    # not count.
    probe = ("import resource, subprocess, sys; "
             "subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL); "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", probe, *cmd], check=True, capture_output=True, text=True).stdout
    return int(out) / 1024

def outside_index_seq(i):
    oldest, newest = i["bounds"]["oldest"], i["bounds"]["newest"]
    indexed_from = newest - i["index_capacity"] + 1
    assert indexed_from > oldest, "the pool retains no message outside its index"
    return (oldest + indexed_from) // 2

reads = {}
for pool in ("small", "large"):
    i = info(pool)
    assert i["bounds"]["oldest"] > 1, f"{pool} pool did not wrap"
    print(f"{pool}: file {i['file_size']} bytes, {i['metrics']['message_count']} messages retained, "
          f"index capacity {i['index_capacity']}")
    reads[pool] = {
        "follow --tail 10 --no-follow": [bin, "--dir", pools, "follow", pool, "--tail", "10", "--no-follow",
                                         "--format", "json"],
        "fetch outside the index": [bin, "--dir", pools, "fetch", pool, str(outside_index_seq(i)),
                                    "--format", "json"],
    }

for name in reads["small"]:
    small, large = reads["small"][name], reads["large"][name]
    t_small, t_large = hyperfine(small), hyperfine(large)
    print(f"{name}: 1 MiB {t_small * 1e3:.2f} ms, 1 GiB {t_large * 1e3:.2f} ms, "
          f"ratio {t_large / t_small:.2f}; peak RSS 1 MiB {peak_rss_mib(small):.1f} MiB, "
          f"1 GiB {peak_rss_mib(large):.1f} MiB")
EOF
