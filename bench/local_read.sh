#!/usr/bin/env bash
# The local read path, each figure a ratio to a plain baseline in the same
# run, for one or more builds of the program side by side (e.g. a build of
# the previous version and this one):
#   follow --no-follow --format json over the retained messages, against
#   jq -c . over the lines it printed;
#   the same with --where FILTER for a few ordinary filters (a comparison,
#   a boolean of several paths, a tag, filters that build an array or a
#   string, and one of a float), each against jq -c 'select(FILTER)';
# over messages of the shape (n counting up, v varying)
#   {"data":{"n":7,"kind":"tick","host":"web-04","v":0.394823,"ok":true},"meta":{"tags":["t"]}}
#   20 idle followers against 20 C processes sleeping 50 ms (the longest
#   idle back-off), both groups running at once, CPU from schedstat.
# Runs alternate between the programs and the baselines; each ratio is the
# median over the rounds, of CPU time (user + system), which a loaded
# machine disturbs less than wall time.
# Usage: bench/local_read.sh [messages] [rounds] <tarnwick-binary>...
set -euo pipefail
count=${1:-100000}
rounds=${2:-5}
shift 2 || true
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- "$here/build/tarnwick"
command -v jq > /dev/null || { echo "jq missing (scripts/setup.sh installs it)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"

cc -O2 -o "$work/sleep_loop" "$here/bench/sleep_loop.c"

BENCH_DIR="$here/bench" python3 - "$work" "$count" "$rounds" "$@" <<'EOF'
import os, statistics, subprocess, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from bench_lib import cpu_run, idle_ratio, pool_size, write_messages

work, count, rounds, bins = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
src = os.path.join(work, "messages.jsonl")
write_messages(src, count)
size = pool_size(count)
wheres = [
    ".data.n > 50000",
    ".data.kind == \"tick\" and .data.host != \"b2\"",
    ".meta.tags[0] == \"t\"",
    "[.data.kind, .data.host] == [\"tick\", \"web-04\"]",
    "\"\\(.data.kind)-\\(.data.host)\" == \"tick-web-04\"",
    "(.data.kind + .data.host) == \"tickweb-04\"",
    ".data.v > 0.5 and .data.ok",
]

pools = []
for n, b in enumerate(bins):
    d = os.path.join(work, f"pools{n}")
    subprocess.run([b, "--dir", d, "feed", "bench", "--create", "--create-size", size, "-f", src],
                   check=True, stdout=subprocess.DEVNULL)
    pools.append(d)
lines = os.path.join(work, "lines.json")
with open(lines, "w") as out:
    subprocess.run([bins[0], "--dir", pools[0], "follow", "bench", "--tail", str(count), "--no-follow",
                    "--format", "json"], check=True, stdout=out)

json_ratio = {b: [] for b in bins}
where_ratio = {(b, w): [] for b in bins for w in wheres}
null = open(os.devnull, "w")
for _ in range(rounds):
    for b, d in zip(bins, pools):
        follow = [b, "--dir", d, "follow", "bench", "--tail", str(count), "--no-follow", "--format", "json"]
        t_json = cpu_run(follow, stdout=null)
        t_jq = cpu_run(["jq", "-c", "."], stdin=open(lines), stdout=null)
        json_ratio[b].append(t_jq / t_json)
        for where in wheres:
            t_where = cpu_run(follow + ["--where", where], stdout=null)
            t_jqs = cpu_run(["jq", "-c", f"select({where})"], stdin=open(lines), stdout=null)
            where_ratio[b, where].append(t_jqs / t_where)

idle = {b: [] for b in bins}
for _ in range(max(1, rounds // 2)):
    for b, d in zip(bins, pools):
        idle[b].append(idle_ratio(b, d, os.path.join(work, "sleep_loop")))

print(f"{count} messages of about 90 bytes, {rounds} rounds, medians of CPU-time ratios")
for b in bins:
    print(f"{b}:")
    print(f"  follow --no-follow --format json vs jq -c .: {statistics.median(json_ratio[b]):.2f}x faster "
          f"(rounds {', '.join(f'{r:.1f}' for r in json_ratio[b])})")
    for where in wheres:
        ratios = where_ratio[b, where]
        print(f"  --where '{where}' vs jq -c 'select(...)': {statistics.median(ratios):.2f}x faster "
              f"(rounds {', '.join(f'{r:.1f}' for r in ratios)})")
    print(f"  20 idle followers vs 20 C 50 ms sleep loops: {statistics.median(idle[b]):.2f}x the CPU "
          f"(rounds {', '.join(f'{r:.2f}' for r in idle[b])})")
EOF
