"""What the benchmarks that run `serve` beside its peers share: the message
they use, h2load and redis-benchmark runs checked for failures, a `serve`
on free loopback ports, and figures kept by round with their median and
range."""
import json, os, re, signal, statistics, subprocess, sys, time


def message(n):
    # One message of the measured shape: n counts up, v varies, and the
    # float and the several members are where a reader spends its time.
    v = (n * 7919 % 999983) / 999983
    return ('{"data":{"n":%d,"kind":"tick","host":"web-04","v":%.6f,"ok":true},"meta":{"tags":["t"]}}'
            % (n, v))


def write_messages(path, count):
    with open(path, "w") as f:
        for n in range(count):
            f.write(message(n) + "\n")


def pool_size(count):
    # Room for every message with its envelope, and at least 64 MiB.
    return f"{max(64, count * 300 // 1_000_000 + 16)}M"


def h2load(args, prefix=()):
    """Requests per second of one h2load run that had no failure."""
    out = subprocess.run([*prefix, "h2load", *args], check=True, capture_output=True, text=True).stdout
    if " 0 failed, 0 errored, 0 timeout" not in out:
        sys.exit(f"failed requests in h2load {' '.join(args)}:\n{out}")
    return float(re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out).group(1))


def healthz_rate(url, clients, seconds, h2c, prefix=()):
    # HTTP/1.1 keep-alive, or h2c with ten streams a connection.
    return h2load(["-c", str(clients), "-t", "4", "-D", str(seconds), "--warm-up-time=1",
                   *(["-m", "10"] if h2c else ["--h1"]), url], prefix)


def healthz_count(url, clients, count, h2c, prefix=()):
    h2load(["-c", str(clients), "-t", str(min(clients, 4)), "-n", str(count),
            *(["-m", "10"] if h2c else ["--h1"]), url], prefix)


def append_rate(base, clients, count, body, prefix=()):
    """The rate of COUNT appends of the file BODY that were all answered 2xx.
    The client gets up to 4 threads: one h2load thread tops out near
    70,000 appends a second here, below the server."""
    out = subprocess.run([*prefix, "h2load", "--h1", "-c", str(clients), "-t", str(min(clients, 4)),
                          "-n", str(count), "-d", body, "-H", "content-type: application/json",
                          f"{base}/v0/pools/bench/append"],
                         check=True, capture_output=True, text=True).stdout
    ok = re.search(r"status codes: (\d+) 2xx", out)
    if not ok or int(ok.group(1)) != count:
        sys.exit(f"h2load: not every append answered 2xx\n{out}")
    return float(re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out).group(1))


def xadd_rate(port, clients, count, payload, prefix=()):
    """The rate of COUNT XADDs of PAYLOAD by redis-benchmark; the stream is
    removed after."""
    out = subprocess.run([*prefix, "redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", str(clients),
                          "-n", str(count), "--csv", "XADD", "bench", "*", "data", payload],
                         check=True, capture_output=True, text=True).stdout
    subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), "DEL", "bench"], check=True,
                   capture_output=True)
    # The test's name holds the unescaped message: the first quoted number
    # after it is the rate.
    return float(re.findall(r'"([\d.]+)"', out.strip().splitlines()[-1])[0])


class Serve:
    """`tarnwick serve` of BUILD on free loopback ports, its pools, home and
    ready file inside WORK; PREFIX (e.g. taskset) runs before it."""

    def __init__(self, build, tag, work, prefix=()):
        self.bin = os.path.join(build, "tarnwick")
        self.pools = os.path.join(work, f"pools-{tag}")
        self.env = dict(os.environ, NO_COLOR="1", HOME=os.path.join(work, f"home-{tag}"))
        os.makedirs(self.env["HOME"], exist_ok=True)
        ready = os.path.join(work, f"ready-{tag}")
        self.proc = subprocess.Popen([*prefix, self.bin, "--dir", self.pools, "serve", "--bind", "127.0.0.1:0",
                                      "--remote-bind", "127.0.0.1:0"],
                                     env=dict(self.env, TARNWICK_SERVE_READY_FILE=ready),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        deadline = time.monotonic() + 30
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                sys.exit(f"serve of {build} did not become ready")
            time.sleep(0.05)
        with open(os.path.join(self.pools, ".tarnwick-serve", "local.json")) as f:
            self.base = "http://" + json.load(f)
        self.fresh_pool()

    def fresh_pool(self):
        import urllib.request, urllib.error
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

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Figures:
    """Figures by key (who, measure), one a round, in the order noted."""

    def __init__(self):
        self.values = {}

    def note(self, key, value):
        self.values.setdefault(key, []).append(value)

    def has(self, key):
        return key in self.values

    def median(self, key):
        return statistics.median(self.values[key])

    def ratios(self, a, b):
        # Round by round: a round's figures were measured under the same load.
        return [x / y for x, y in zip(self.values[a], self.values[b])]


def spread(values, digits=2):
    """'median× [min–max]' of a list of ratios."""
    values = sorted(values)
    f = f"{{:.{digits}f}}"
    return f"{f.format(statistics.median(values))}× [{f.format(values[0])}–{f.format(values[-1])}]"


def rotated(items, r):
    # A different order each round: none always runs first.
    items = list(items)
    return items[r % len(items):] + items[:r % len(items)] if items else items


def cpu_run(cmd, stdin=None, stdout=None):
    """CPU seconds (user + system) of one run of CMD, which must succeed."""
    p = subprocess.Popen(cmd, stdin=stdin, stdout=stdout)
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{cmd[0]} failed")
    return usage.ru_utime + usage.ru_stime


def idle_ratio(bin, pools, sleep_loop, n=20, warm=2.0, seconds=10.0):
    """CPU of N idle followers over SECONDS after WARM, against N C
    processes sleeping 50 ms at the same time."""
    from cpu_time import cpu_seconds
    subprocess.run([bin, "--dir", pools, "feed", "idle", "--create", '{"data":{}}'], check=True,
                   stdout=subprocess.DEVNULL)
    followers = [subprocess.Popen([bin, "--dir", pools, "follow", "idle", "--timeout", "60s"],
                                  stdout=subprocess.DEVNULL) for _ in range(n)]
    loops = [subprocess.Popen([sleep_loop]) for _ in range(n)]
    try:
        time.sleep(warm)
        f0 = sum(cpu_seconds(p.pid) for p in followers)
        l0 = sum(cpu_seconds(p.pid) for p in loops)
        time.sleep(seconds)
        f1 = sum(cpu_seconds(p.pid) for p in followers)
        l1 = sum(cpu_seconds(p.pid) for p in loops)
    finally:
        for p in followers + loops:
            p.kill()
            p.wait()
    return (f1 - f0) / max(l1 - l0, 1e-9)
