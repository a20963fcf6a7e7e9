#!/usr/bin/env bash
# The pool-change stream (GET /v0/ui/pools/stream) of the server with 100
# pools: how many directory snapshots (storage jobs) and how much server CPU
# it costs with no stream, one stream and 20 streams, idle and while pools
# are written, and after the streams have closed. A snapshot lists the pool
# directory once, so the snapshots are counted as the opens of the directory
# that inotify reports.
# Usage: bench/pool_change_stream.sh [build-dir] [seconds per phase]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
seconds=${2:-5}
bin=$build/tarnwick
. "$here/bench/serve_common.sh"

pools=$work/pools
export NO_COLOR=1
mkdir -p "$pools"
for i in $(seq -w 1 100); do
  "$bin" --dir "$pools" pool create "pool-$i" --size 64K > /dev/null
  "$bin" --dir "$pools" feed "pool-$i" --data "{\"i\":$((10#$i))}" > /dev/null
done
start_serve "$bin" "$pools"

python3 - "$bin" "$pools" "$local_address" "$serve_pid" "$seconds" << 'EOF'
import ctypes, os, random, struct, subprocess, sys, threading, time
bin, pools, addr, pid, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
IN_OPEN, IN_ISDIR, IN_NONBLOCK = 0x20, 0x40000000, 0o4000
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(IN_NONBLOCK)
if fd < 0 or libc.inotify_add_watch(fd, pools.encode(), IN_OPEN) < 0:
    sys.exit("inotify is not available")

def directory_opens():
    # Opens of the watched directory itself (no name), since the last call.
    n = 0
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return n
        at = 0
        while at < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            if mask & IN_OPEN and mask & IN_ISDIR and length == 0:
                n += 1
            at += 16 + length

def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def open_streams(n):
    streams = [subprocess.Popen(["curl", "-sS", "-N", f"http://{addr}/v0/ui/pools/stream"],
                                stdout=subprocess.PIPE) for _ in range(n)]
    for s in streams:
        s.stdout.read1(1)  # the first document has arrived
    return streams

def close_streams(streams):
    for s in streams:
        s.kill()
        s.wait()

def phase(label, writes_per_second=0):
    stop = threading.Event()
    def write():
        i = 0
        while not stop.wait(1 / writes_per_second):
            subprocess.run([bin, "--dir", pools, "feed", f"pool-{random.randint(1, 100):03d}",
                            "--data", f'{{"w":{i}}}'], check=True, stdout=subprocess.DEVNULL)
            i += 1
    writer = threading.Thread(target=write) if writes_per_second else None
    directory_opens()
    cpu = cpu_seconds()
    if writer:
        writer.start()
    time.sleep(seconds)
    if writer:
        stop.set()
        writer.join()
    snapshots = directory_opens()
    used = cpu_seconds() - cpu
    rate = snapshots / seconds
    print(f"  {label:<44} {rate:5.1f} snapshots/s  server CPU {used / seconds * 1000:6.1f} ms/s")
    return rate

print(f"100 pools, {seconds:g} s per phase (one snapshot per 200 ms is 5.0/s):")
idle_server = phase("no stream")
one = open_streams(1)
time.sleep(0.5)
single = phase("1 stream, idle")
many = one + open_streams(19)
time.sleep(0.5)
twenty = phase("20 streams, idle")
busy = phase("20 streams, 10 writes/s", writes_per_second=10)
close_streams(many)
time.sleep(1)
after = phase("after the streams closed")
print(f"  snapshots with 20 streams / with 1 stream: {twenty / single:.2f} (idle), "
      f"{busy / single:.2f} (written); without streams: {idle_server + after:.1f}/s")
EOF
