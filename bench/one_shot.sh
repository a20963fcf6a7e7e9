#!/usr/bin/env bash
# One-shot commands next to the plainest processes, measured in the same run:
#   fetch of one message and feed of one message on a local pool, against
#   /bin/true and against redis-cli GET of one small value from a
#   redis-server that this script starts on a free loopback port, and
#   against the floor of a command that loads simdjson's shared library
#   (a feed of a long input; one message is read without it);
#   what a start costs each of them: the shared libraries loaded, the symbol
#   relocations the loader applies (LD_DEBUG=statistics), and the page
#   faults, wall and CPU time (user and system) of runs that take turns.
# hyperfine runs the commands one after the other in each of the rounds;
# each of its ratios is the median over the rounds of the ratio of the
# medians of wall time, as a shared machine's load changes between rounds.
# Usage: bench/one_shot.sh [build-dir] [rounds] [runs per command and round]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
rounds=${2:-5}
runs=${3:-60}
bin=$build/tarnwick
command -v hyperfine > /dev/null || { echo "hyperfine missing (scripts/setup.sh installs it)" >&2; exit 1; }
. "$here/bench/serve_common.sh"
start_redis
export HOME=$work/home
mkdir -p "$HOME"
# The floor of a command that needs simdjson, which Debian ships only as a
# shared library, and the shared C++ runtime it brings: the program loads
# them for a long input or a text its own reader leaves to the library,
# not for one message. The floor loads them and does nothing.
printf 'int main() { return 0; }\n' > "$work/floor.cpp"
c++ -O2 -no-pie -o "$work/floor" "$work/floor.cpp" -Wl,--no-as-needed -lsimdjson -Wl,--as-needed

message='{"data":{"n":1,"kind":"tick","host":"a1"},"meta":{"tags":["t"]}}'
"$bin" --dir "$work/pools" feed fetched --create "$message" > /dev/null
"$bin" --dir "$work/pools" feed fed --create "$message" > /dev/null
if [ "$redis_port" != 0 ]; then
  redis-cli -h 127.0.0.1 -p "$redis_port" SET fetched "$message" > /dev/null
fi

python3 - "$bin" "$work" "$rounds" "$runs" "$redis_port" "$message" <<'EOF'
import json, os, re, statistics, subprocess, sys, time

bin, work, rounds, runs, redis_port, message = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
    int(sys.argv[5]), sys.argv[6]
pools = os.path.join(work, "pools")
commands = {
    "true": ["/bin/true"],
    "floor": [os.path.join(work, "floor")],
    "fetch": [bin, "--dir", pools, "fetch", "fetched", "1"],
    "feed": [bin, "--dir", pools, "feed", "fed", message],
}
if redis_port:
    commands["redis-cli GET"] = ["redis-cli", "-h", "127.0.0.1", "-p", str(redis_port), "GET", "fetched"]

def shell_word(word):
    return "'" + word.replace("'", "'\\''") + "'"

medians = {name: [] for name in commands}
for r in range(rounds):
    out = os.path.join(work, f"round{r}.json")
    # Its warnings about outliers, which a shared machine always has, only
    # when it fails.
    run = subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "10", "--runs", str(runs),
                          "--export-json", out] + [" ".join(shell_word(w) for w in cmd) for cmd in commands.values()],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.exit(run.stderr)
    for name, result in zip(commands, json.load(open(out))["results"]):
        medians[name].append(result["median"])

def ratio(name, base):
    return statistics.median(a / b for a, b in zip(medians[name], medians[base]))

def spread(name, base):
    values = sorted(a / b for a, b in zip(medians[name], medians[base]))
    return f"{values[0]:.2f}-{values[-1]:.2f}"

def loaded(cmd):
    # Shared libraries the loader maps at start (neither the vDSO nor the
    # loader itself) and the symbol relocations it applies.
    listed = subprocess.run(cmd, env={**os.environ, "LD_TRACE_LOADED_OBJECTS": "1"},
                            capture_output=True, text=True).stdout
    libraries = sum(1 for line in listed.splitlines() if "=>" in line)
    stats = subprocess.run(cmd, env={**os.environ, "LD_DEBUG": "statistics"},
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    found = re.search(r"number of relocations: (\d+)", stats)
    return libraries, found.group(1) if found else "?"

# The commands in turn, one run each at a time: wall time, CPU time (user
# and system, which a loaded machine disturbs less) and page faults.
null = os.open(os.devnull, os.O_WRONLY)
samples = {name: {"wall": [], "cpu": [], "faults": []} for name in commands}
for _ in range(runs * 2):
    for name, cmd in commands.items():
        t = time.perf_counter()
        pid = os.posix_spawnp(cmd[0], cmd, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - t
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{name} failed")
        samples[name]["wall"].append(wall)
        samples[name]["cpu"].append(usage.ru_utime + usage.ru_stime)
        samples[name]["faults"].append(usage.ru_minflt + usage.ru_majflt)
med = {name: {k: statistics.median(v) for k, v in s.items()} for name, s in samples.items()}

for name, cmd in commands.items():
    libraries, relocations = loaded(cmd)
    print(f"start of {name}: {libraries} shared libraries, {relocations} relocations, "
          f"{med[name]['faults']:.0f} page faults; {med[name]['cpu'] * 1000:.2f} ms CPU")
ms = {name: statistics.median(values) * 1000 for name, values in medians.items()}
print(f"hyperfine, medians over {rounds} rounds of {runs} runs: " + ", ".join(f"{n} {v:.2f} ms" for n, v in ms.items()))
print(f"one-shot fetch of one message: {ratio('fetch', 'true'):.2f}x /bin/true ({spread('fetch', 'true')}); "
      f"feed of one message: {ratio('feed', 'true'):.2f}x /bin/true ({spread('feed', 'true')})")
cpu = lambda name: med[name]["cpu"] / med["true"]["cpu"]
turns = lambda name: med[name]["wall"] / med["true"]["wall"]
print(f"the floor (simdjson and the C++ runtime loaded, nothing done): {ratio('floor', 'true'):.2f}x /bin/true "
      f"(CPU {cpu('floor'):.2f}x); fetch against the floor (time): {ratio('fetch', 'floor'):.2f}, "
      f"feed: {ratio('feed', 'floor'):.2f}")
print(f"runs in turn: fetch {turns('fetch'):.2f}x /bin/true (CPU {cpu('fetch'):.2f}x), "
      f"feed {turns('feed'):.2f}x /bin/true (CPU {cpu('feed'):.2f}x)")
if redis_port:
    print(f"redis-cli GET: {ratio('redis-cli GET', 'true'):.2f}x /bin/true (CPU {cpu('redis-cli GET'):.2f}x); "
          f"fetch against redis-cli GET (time): {ratio('fetch', 'redis-cli GET'):.2f}")
EOF
