#!/usr/bin/env bash
# The server's request path next to its peers, in interleaved rounds of one
# run (the load of a shared machine drifts; only ratios of the same run
# count), each figure the median of its rounds:
#   POST /v0/pools/NAME/append over HTTP/1.1 keep-alive with 1 and 16
#   clients (h2load --h1, up to 4 client threads), against
#   redis-benchmark XADD with as many clients (one thread: its best figure
#   here) on a redis-server without persistence, and against local
#   `feed` of the same messages from a file;
#   GET /healthz over HTTP/1.1 keep-alive and h2c (10 streams per
#   connection) with 16 and 64 clients, against nginx returning the same
#   body with as many workers as `serve` has threads.
# Every server binds 127.0.0.1 on a free port and is stopped on exit.
# Given more than one build, each round measures every build in turn, and
# the ratios of each build to the first are printed as well.
# Usage: bench/request_path.sh [rounds] [messages] [seconds per h2load run] [build-dir...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
count=${2:-100000}
seconds=${3:-3}
shift $(($# < 3 ? $# : 3))
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/build")
for tool in h2load nginx redis-server redis-benchmark redis-cli python3 curl; do
  if ! command -v "$tool" > /dev/null; then
    echo "$tool missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
. "$here/bench/serve_common.sh"

start_nginx
wait_for "http://127.0.0.1:$nginx_h1/healthz"
wait_for --http2-prior-knowledge "http://127.0.0.1:$nginx_h2/healthz"
start_redis

python3 - "$work" "$rounds" "$count" "$seconds" "$nginx_h1" "$nginx_h2" "$redis_port" "${builds[@]}" <<'EOF'
import json, os, re, signal, statistics, subprocess, sys, time, urllib.request

work, rounds, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
nginx_h1, nginx_h2, redis_port = sys.argv[5], sys.argv[6], sys.argv[7]
builds = sys.argv[8:]
message = {"data": {"n": 1, "kind": "tick", "host": "a1"}, "tags": ["t"]}
body = os.path.join(work, "append.json")
with open(body, "w") as f:
    json.dump(message, f)
lines = os.path.join(work, "messages.jsonl")
with open(lines, "w") as f:
    for _ in range(count):
        f.write('{"data":{"n":1,"kind":"tick","host":"a1"},"meta":{"tags":["t"]}}\n')
size = f"{count * 200 // 1000000 + 16}M"
env = dict(os.environ, NO_COLOR="1", HOME=os.path.join(work, "home"))
os.makedirs(env["HOME"], exist_ok=True)


def h2load(*args):
    out = subprocess.run(["h2load", *args], check=True, capture_output=True, text=True).stdout
    if " 0 failed, 0 errored, 0 timeout" not in out:
        sys.exit(f"failed requests in h2load {' '.join(args)}:\n{out}")
    return float(re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out).group(1))


def healthz(url, clients, *extra):
    return h2load("-c", str(clients), "-t", "4", "-D", str(seconds), "--warm-up-time=1", *extra, url)


def append_rate(base, clients):
    # A bounded count: the rate of appends that were all answered 2xx. The
    # client gets as many threads as for /healthz: one h2load thread tops
    # out near 70,000 appends a second here, below the server.
    out = subprocess.run(["h2load", "--h1", "-c", str(clients), "-t", str(min(clients, 4)), "-n", str(count), "-d", body,
                          "-H", "content-type: application/json", f"{base}/v0/pools/bench/append"],
                         check=True, capture_output=True, text=True).stdout
    ok = re.search(r"status codes: (\d+) 2xx", out)
    if not ok or int(ok.group(1)) != count:
        sys.exit(f"h2load: not every append answered 2xx\n{out}")
    return float(re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out).group(1))


def xadd_rate(clients):
    out = subprocess.run(["redis-benchmark", "-h", "127.0.0.1", "-p", redis_port, "-c", str(clients),
                          "-n", str(count), "--csv", "XADD", "bench", "*", "data", json.dumps(message, separators=(",", ":"))],
                         check=True, capture_output=True, text=True).stdout
    subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", redis_port, "DEL", "bench"], check=True,
                   capture_output=True)
    # The test's name holds the unescaped message: the first quoted number
    # after it is the rate.
    return float(re.findall(r'"([\d.]+)"', out.strip().splitlines()[-1])[0])


class Serve:
    def __init__(self, build, tag):
        self.bin = os.path.join(build, "tarnwick")
        self.pools = os.path.join(work, f"pools-{tag}")
        ready = os.path.join(work, f"ready-{tag}")
        self.proc = subprocess.Popen([self.bin, "--dir", self.pools, "serve", "--bind", "127.0.0.1:0",
                                      "--remote-bind", "127.0.0.1:0"],
                                     env=dict(env, TARNWICK_SERVE_READY_FILE=ready),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"serve of {build} did not become ready")
            time.sleep(0.05)
        with open(os.path.join(self.pools, ".tarnwick-serve", "local.json")) as f:
            self.base = "http://" + json.load(f)
        self.fresh_pool()

    def fresh_pool(self):
        for method, path, data in (("DELETE", "/v0/pools/bench", None),
                                   ("POST", "/v0/pools", {"pool": "bench", "size_bytes": 64 << 20})):
            req = urllib.request.Request(self.base + path, method=method,
                                         data=json.dumps(data).encode() if data else None,
                                         headers={"content-type": "application/json"})
            try:
                urllib.request.urlopen(req).read()
            except urllib.error.HTTPError:
                if method != "DELETE":
                    raise

    def feed_rate(self):
        t = time.perf_counter()
        subprocess.run([self.bin, "--dir", self.pools, "feed", "feed_bench", "--create", "--create-size", size,
                        "-f", lines], check=True, stdout=subprocess.DEVNULL, env=env)
        rate = count / (time.perf_counter() - t)
        subprocess.run([self.bin, "--dir", self.pools, "pool", "delete", "feed_bench"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        return rate

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)


measures = {}  # (who, measure) -> [rates]


def note(who, measure, rate):
    measures.setdefault((who, measure), []).append(rate)


labels = [f"build {i + 1}" for i in range(len(builds))] if len(builds) > 1 else ["serve"]
for r in range(rounds):
    for clients in (1, 16):
        note("redis", f"append {clients}", xadd_rate(clients))
    for clients in (16, 64):
        note("nginx", f"h1 {clients}", healthz(f"http://127.0.0.1:{nginx_h1}/healthz", clients, "--h1"))
        note("nginx", f"h2c {clients}", healthz(f"http://127.0.0.1:{nginx_h2}/healthz", clients, "-m", "10"))
    # The builds in a different order each round: none always runs first.
    order = list(range(len(builds)))
    order = order[r % len(order):] + order[:r % len(order)]
    for i in order:
        serve = Serve(builds[i], f"{r}-{i}")
        try:
            for clients in (1, 16):
                serve.fresh_pool()
                note(labels[i], f"append {clients}", append_rate(serve.base, clients))
            note(labels[i], "feed", serve.feed_rate())
            for clients in (16, 64):
                note(labels[i], f"h1 {clients}", healthz(serve.base + "/healthz", clients, "--h1"))
                note(labels[i], f"h2c {clients}", healthz(serve.base + "/healthz", clients, "-m", "10"))
        finally:
            serve.stop()
    print(f"round {r + 1} of {rounds} done", file=sys.stderr)


def med(who, measure):
    return statistics.median(measures[(who, measure)])


print(f"{rounds} interleaved rounds, medians; {count} appends, h2load runs of {seconds} s after 1 s warm-up, "
      f"nginx with {os.cpu_count() and len(os.sched_getaffinity(0))} workers")
rows = [("JSON append over HTTP, 1 client", "append 1", "redis", "redis-benchmark XADD -c 1"),
        ("JSON append over HTTP, 16 clients", "append 16", "redis", "redis-benchmark XADD -c 16"),
        ("JSON append over HTTP, 1 client", "append 1", "feed", "local feed"),
        ("JSON append over HTTP, 16 clients", "append 16", "feed", "local feed"),
        ("GET /healthz, HTTP/1.1 keep-alive, 16 clients", "h1 16", "nginx", "nginx"),
        ("GET /healthz, HTTP/1.1 keep-alive, 64 clients", "h1 64", "nginx", "nginx"),
        ("GET /healthz, h2c 10 streams, 16 clients", "h2c 16", "nginx", "nginx"),
        ("GET /healthz, h2c 10 streams, 64 clients", "h2c 64", "nginx", "nginx")]
for label in labels:
    for text, measure, peer, peer_text in rows:
        rate = med(label, measure)
        base = med(label, "feed") if peer == "feed" else med(peer, measure)
        print(f"{label}: {text}: {rate:,.0f}/s; {peer_text} {base:,.0f}/s; ratio {rate / base:.2f}")
if len(labels) > 1:
    for label in labels[1:]:
        for measure in ("append 1", "append 16", "feed", "h1 16", "h1 64", "h2c 16", "h2c 64"):
            print(f"{label} / {labels[0]}: {measure}: {med(label, measure) / med(labels[0], measure):.2f}")
EOF
