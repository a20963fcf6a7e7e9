"""The rounds of bench/peer_table.sh, which starts nginx and redis-server
and passes them here; see that script for what is measured."""
import argparse, os, signal, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lib import (Figures, Serve, append_rate, cpu_run, h2load, healthz_count, healthz_rate, idle_ratio,
                       message, pool_size, rotated, spread, write_messages, xadd_rate)
from cpu_time import children, cpu_seconds, user_system_seconds

ap = argparse.ArgumentParser()
ap.add_argument("--work", required=True)
ap.add_argument("--nginx", required=True, help="pid,HTTP/1.1 port,h2c port")
ap.add_argument("--redis", required=True, help="pid,port")
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--messages", type=int, default=100000, help="messages of the local rows")
ap.add_argument("--appends", type=int, default=100000, help="appends of each append rate")
ap.add_argument("--requests", type=int, default=100000, help="requests of each CPU-per-request count")
ap.add_argument("--seconds", type=int, default=3, help="of each h2load /healthz run, after 1 s warm-up")
ap.add_argument("--idle-seconds", type=float, default=10.0)
ap.add_argument("--one-shot-runs", type=int, default=60, help="runs of each one-shot command a round")
ap.add_argument("--no-syscalls", action="store_true")
ap.add_argument("builds", nargs="+")
opt = ap.parse_args()

work = opt.work
nginx_pid, nginx_h1, nginx_h2 = (int(x) for x in opt.nginx.split(","))
redis_pid, redis_port = (int(x) for x in opt.redis.split(","))
server_cpus, client_cpus = os.environ.get("SERVER_CPUS", "-"), os.environ.get("CLIENT_CPUS", "-")
server = ("taskset", "-c", server_cpus) if server_cpus != "-" else ()
client = ("taskset", "-c", client_cpus) if client_cpus != "-" else ()
labels = [f"build {i + 1}" for i in range(len(opt.builds))]
bins = [os.path.join(b, "tarnwick") for b in opt.builds]
null = open(os.devnull, "w")
env = dict(os.environ, NO_COLOR="1", HOME=os.path.join(work, "home"))
os.makedirs(env["HOME"], exist_ok=True)
fig = Figures()

# The inputs: the messages as lines, as XADD commands for redis-cli --pipe,
# one of them as an append's body and an XADD's payload.
src = os.path.join(work, "messages.jsonl")
write_messages(src, opt.messages)
size = pool_size(opt.messages)
xadd = os.path.join(work, "xadd.resp")
with open(src, "rb") as lines, open(xadd, "wb") as out:
    for line in lines:
        args = (b"XADD", b"bench", b"*", b"msg", line.rstrip(b"\n"))
        out.write(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))
one = message(7)
body = os.path.join(work, "append.json")
with open(body, "w") as f:
    f.write(one)

# Each build's local pools: the messages to follow, one to fetch, one to feed to.
local = []
for i, b in enumerate(bins):
    d = os.path.join(work, f"local-{i}")
    for pool, what in (("bench", ["--create-size", size, "-f", src]), ("fetched", [one]), ("fed", [one])):
        subprocess.run([b, "--dir", d, "feed", pool, "--create", *what], check=True, stdout=null, env=env)
    local.append(d)
jq_lines = os.path.join(work, "follow.jsonl")
with open(jq_lines, "w") as out:
    subprocess.run([bins[0], "--dir", local[0], "follow", "bench", "--tail", str(opt.messages), "--no-follow",
                    "--format", "json"], check=True, stdout=out, env=env)
where = ".data.n > 50000"


def cpu_of(pids, run):
    """CPU seconds of the processes PIDS while RUN runs: (schedstat total,
    user, system) with user and system from /proc/PID/stat."""
    t0 = sum(cpu_seconds(p) for p in pids)
    u0 = [user_system_seconds(p) for p in pids]
    run()
    t1 = sum(cpu_seconds(p) for p in pids)
    u1 = [user_system_seconds(p) for p in pids]
    return (t1 - t0, sum(b[0] - a[0] for a, b in zip(u0, u1)), sum(b[1] - a[1] for a, b in zip(u0, u1)))


def note_cpu(who, measure, pids, run):
    total, user, system = cpu_of(pids, run)
    fig.note((who, measure), total / opt.requests * 1e6)
    fig.note((who, measure + " user share"), user / max(user + system, 1e-9))


def h1(port):
    return f"http://127.0.0.1:{port}/healthz"


def server_rows(r):
    # Every server runs the whole round; each measure is taken of the peer
    # and then of each build, one right after the other, so that a ratio's
    # two figures are as close in time as they can be.
    warm = 2000
    order = rotated(range(len(bins)), r)
    serves = {}
    try:
        for i in order:
            serves[i] = Serve(opt.builds[i], f"{r}-{i}", work, server)
        for c in (1, 16):
            fig.note(("peer", f"append {c}"), xadd_rate(redis_port, c, opt.appends, one, client))
            for i in order:
                serves[i].fresh_pool()
                fig.note((labels[i], f"append {c}"), append_rate(serves[i].base, c, opt.appends, body, client))
        for c in (16, 64):
            for proto, port, h2c in (("h1", nginx_h1, False), ("h2c", nginx_h2, True)):
                fig.note(("peer", f"{proto} {c}"), healthz_rate(h1(port), c, opt.seconds, h2c, client))
                for i in order:
                    fig.note((labels[i], f"{proto} {c}"),
                             healthz_rate(serves[i].base + "/healthz", c, opt.seconds, h2c, client))
        workers = children(nginx_pid)
        for proto, port, h2c in (("h1", nginx_h1, False), ("h2c", nginx_h2, True)):
            healthz_count(h1(port), 16, warm, h2c, client)
            note_cpu("peer", f"cpu {proto}", workers, lambda: healthz_count(h1(port), 16, opt.requests, h2c, client))
            for i in order:
                url = serves[i].base + "/healthz"
                healthz_count(url, 16, warm, h2c, client)
                note_cpu(labels[i], f"cpu {proto}", [serves[i].pid],
                         lambda: healthz_count(url, 16, opt.requests, h2c, client))
        xadd_rate(redis_port, 16, warm, one, client)
        note_cpu("peer", "cpu append", [redis_pid], lambda: xadd_rate(redis_port, 16, opt.requests, one, client))
        for i in order:
            s = serves[i]
            s.fresh_pool()
            append_rate(s.base, 16, warm, body, client)
            note_cpu(labels[i], "cpu append", [s.pid], lambda: append_rate(s.base, 16, opt.requests, body, client))
    finally:
        for s in serves.values():
            s.stop()


def timed(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, **kw)
    return time.perf_counter() - t


def redis_cli(*args):
    return subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(redis_port), *args], check=True,
                          capture_output=True, text=True).stdout.strip()


def local_rows(r):
    order = rotated(range(len(bins)), r)
    for i in order:
        b, d, who = bins[i], local[i], labels[i]
        follow = [b, "--dir", d, "follow", "bench", "--tail", str(opt.messages), "--no-follow", "--format", "json"]
        fig.note((who, "follow"), cpu_run(follow, stdout=null))
        fig.note((who, "follow jq"), cpu_run(["jq", "-c", "."], stdin=open(jq_lines), stdout=null))
        fig.note((who, "where"), cpu_run(follow + ["--where", where], stdout=null))
        fig.note((who, "where jq"), cpu_run(["jq", "-c", f"select({where})"], stdin=open(jq_lines), stdout=null))
    for i in order:
        b, d, who = bins[i], local[i], labels[i]
        with open(xadd, "rb") as commands:
            fig.note((who, "feed redis"), timed(["redis-cli", "-h", "127.0.0.1", "-p", str(redis_port), "--pipe"],
                                                stdin=commands, stdout=null))
        stored = redis_cli("XLEN", "bench")
        if stored != str(opt.messages):
            sys.exit(f"redis stream holds {stored} messages, not {opt.messages}")
        redis_cli("DEL", "bench")
        fig.note((who, "feed"), timed([b, "--dir", d, "feed", "feed_bench", "--create", "--create-size", size,
                                       "-f", src], stdout=null, env=env))
        subprocess.run([b, "--dir", d, "pool", "delete", "feed_bench"], check=True, stdout=null, stderr=null,
                       env=env)
    one_shot_round(r, order)
    for i in order:
        fig.note((labels[i], "idle"), idle_ratio(bins[i], local[i], os.path.join(work, "sleep_loop"),
                                                 seconds=opt.idle_seconds))


def one_shot_commands(order):
    commands = {"true": ["/bin/true"]}
    for i in order:
        commands[f"fetch {i}"] = [bins[i], "--dir", local[i], "fetch", "fetched", "1"]
        commands[f"feed {i}"] = [bins[i], "--dir", local[i], "feed", "fed", one]
    return commands


def one_shot_round(r, order, warm=5):
    # The commands in turn, one run each at a time, as the load of a shared
    # machine drifts: each one's median wall time and page faults (minor
    # and major) of the round.
    commands = one_shot_commands(order)
    wall = {name: [] for name in commands}
    faults = {name: [] for name in commands}
    for run in range(warm + opt.one_shot_runs):
        for name, cmd in commands.items():
            t = time.perf_counter()
            pid = os.posix_spawnp(cmd[0], cmd, env, file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
            _, status, usage = os.wait4(pid, 0)
            took = time.perf_counter() - t
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"{' '.join(cmd)} failed")
            if run >= warm:
                wall[name].append(took)
                faults[name].append(usage.ru_minflt + usage.ru_majflt)
    for i in order:
        for name, measure in ((f"fetch {i}", "fetch"), (f"feed {i}", "feed one"), ("true", "true")):
            fig.note((labels[i], measure), statistics.median(wall[name]))
            fig.note((labels[i], measure + " faults"), statistics.median(faults[name]))


def syscalls_over(pids, run, count):
    """System calls a request of the processes PIDS (their threads
    included) over RUN of COUNT requests, from strace -c -f."""
    out = os.path.join(work, "strace.txt")
    args = ["strace", "-c", "-f", "-o", out]
    for p in pids:
        args += ["-p", str(p)]
    tracer = subprocess.Popen(args, stderr=subprocess.PIPE, text=True)
    attached, said = 0, ""
    while attached < len(pids):
        line = tracer.stderr.readline()
        if not line:
            tracer.wait()
            raise RuntimeError(f"strace did not attach: {said.strip()}")
        said += line
        attached += "attached" in line
    try:
        run()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
    for line in open(out):
        fields = line.split()
        if fields and fields[-1] == "total":
            return int(fields[3]) / count
    return None


def syscall_rows():
    count = max(1000, opt.requests // 10)
    calls = {}
    workers = children(nginx_pid)
    for proto, port, h2c in (("h1", nginx_h1, False), ("h2c", nginx_h2, True)):
        calls[("peer", proto)] = syscalls_over(workers, lambda: healthz_count(h1(port), 16, count, h2c, client),
                                               count)
    calls[("peer", "append")] = syscalls_over([redis_pid],
                                              lambda: xadd_rate(redis_port, 16, count, one, client), count)
    for i, build in enumerate(opt.builds):
        s = Serve(build, f"strace-{i}", work, server)
        try:
            for proto, h2c in (("h1", False), ("h2c", True)):
                healthz_count(s.base + "/healthz", 16, 2000, h2c, client)
                calls[(labels[i], proto)] = syscalls_over(
                    [s.pid], lambda: healthz_count(s.base + "/healthz", 16, count, h2c, client), count)
            append_rate(s.base, 16, 2000, body, client)
            calls[(labels[i], "append")] = syscalls_over(
                [s.pid], lambda: append_rate(s.base, 16, count, body, client), count)
        finally:
            s.stop()
    return count, calls


started = time.monotonic()
for r in range(opt.rounds):
    server_rows(r)
    local_rows(r)
    print(f"round {r + 1} of {opt.rounds} done ({time.monotonic() - started:.0f} s)", file=sys.stderr)
syscalls = None
if not opt.no_syscalls:
    try:
        syscalls = syscall_rows()
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        print(f"system calls not counted: {e}", file=sys.stderr)


def k(rate):
    return f"{rate / 1000:.0f} k/s"


def cell(who, row):
    """The row's figure for WHO with its peer, as the table gives it."""
    peer_of = lambda m: fig.ratios((who, m), ("peer", m))
    faster = lambda m, base: fig.ratios((who, base), (who, m))  # the peer's CPU over ours
    slower = lambda m, base: fig.ratios((who, m), (who, base))
    if row == "append 1":
        return f"{spread(peer_of('append 1'))} `redis-benchmark` XADD"
    if row == "append 16":
        return (f"{spread(peer_of('append 16'))} XADD ({k(fig.median((who, 'append 16')))} against "
                f"{k(fig.median(('peer', 'append 16')))})")
    if row in ("h1", "h2c"):
        return f"{spread(peer_of(row + ' 16'))} / {spread(peer_of(row + ' 64'))} nginx" + \
            (" with as many workers" if row == "h1" else "")
    if row == "follow":
        return f"{spread(faster('follow', 'follow jq'), 1)} `jq -c .`"
    if row == "where":
        return f"{spread(faster('where', 'where jq'), 1)} `jq -c 'select({where})'`"
    if row == "feed":
        return f"{spread(faster('feed', 'feed redis'))} the rate of `redis-cli --pipe` XADD"
    if row == "one-shot":
        faults = lambda m: f"{fig.median((who, m + ' faults')):.0f}"
        return (f"{spread(slower('fetch', 'true'), 1)} / {spread(slower('feed one', 'true'), 1)} `/bin/true` "
                f"({faults('fetch')} / {faults('feed one')} page faults against {faults('true')})")
    if row == "idle":
        return f"{spread(fig.values[(who, 'idle')])} 20 C loops sleeping 50 ms"


rows = [("JSON append over HTTP, 1 client", "append 1", "≥ 1×"),
        ("JSON append over HTTP, 16 clients", "append 16", "≥ 1×"),
        ("`GET /healthz`, HTTP/1.1 keep-alive, 16 / 64 clients", "h1", "≥ 1×"),
        ("`GET /healthz`, h2c, 16 / 64 clients", "h2c", "keep"),
        (f"`follow --no-follow`, JSON, {opt.messages:,} messages", "follow", "≥ 10×"),
        (f"`--where '{where}'`", "where", "≥ 8×"),
        (f"`feed` from a file, {opt.messages:,} messages", "feed", "≥ 1×"),
        ("one-shot `fetch` / `feed` of one message", "one-shot", "≤ 2×"),
        ("20 idle followers, CPU", "idle", "≤ 1.2×")]

cpus = lambda listed: "any" if listed == "-" else listed
print(f"{opt.rounds} interleaved rounds, medians of the rounds' ratios [min–max]; servers on CPUs {cpus(server_cpus)}, "
      f"clients on CPUs {cpus(client_cpus)}; nginx with {len(children(nginx_pid))} workers; {opt.appends:,} appends a rate, "
      f"h2load /healthz runs of {opt.seconds} s, {opt.messages:,} messages in the local rows, CPU of the local "
      f"rows as user + system")
for i, b in enumerate(opt.builds):
    print(f"{labels[i]}: {b}")
print()
print("| measure | " + " | ".join(labels) + " | goal |")
print("|---|" + "---|" * len(labels) + "---|")
for text, row, goal in rows:
    print(f"| {text} | " + " | ".join(cell(who, row) for who in labels) + f" | {goal} |")

print()
print(f"The server's CPU per request (user + system of the server process over {opt.requests:,} requests, "
      f"16 clients; nginx's workers, redis-server):")
print()
print("| measure | " + " | ".join(labels) + " | peer |")
print("|---|" + "---|" * len(labels) + "---|")
for text, m, peer in (("`GET /healthz`, HTTP/1.1", "cpu h1", "nginx"), ("`GET /healthz`, h2c", "cpu h2c", "nginx"),
                      ("JSON append", "cpu append", "redis XADD")):
    cells = []
    for who in labels:
        us = fig.values[(who, m)]
        user = statistics.median(fig.values[(who, m + " user share")])
        cells.append(f"{statistics.median(us):.2f} µs [{min(us):.2f}–{max(us):.2f}] ({user:.0%} user), "
                     f"{spread(fig.ratios((who, m), ('peer', m)))} {peer}")
    us = fig.values[("peer", m)]
    user = statistics.median(fig.values[("peer", m + " user share")])
    print(f"| {text} | " + " | ".join(cells) +
          f" | {peer} {statistics.median(us):.2f} µs [{min(us):.2f}–{max(us):.2f}] ({user:.0%} user) |")
if syscalls:
    count, calls = syscalls
    for text, m in (("system calls a request, `GET /healthz` HTTP/1.1", "h1"),
                    ("system calls a request, `GET /healthz` h2c", "h2c"),
                    ("system calls a request, JSON append", "append")):
        show = lambda v: "?" if v is None else f"{v:.2f}"
        print(f"| {text} (strace -c -f, {count:,} requests) | " +
              " | ".join(show(calls[(who, m)]) for who in labels) + f" | {show(calls[('peer', m)])} |")

print()
print("Medians: " + "; ".join(
    f"{who}: " + ", ".join(f"{m} {fig.median((who, m)):,.0f}/s" for m in
                           ("append 1", "append 16", "h1 16", "h1 64", "h2c 16", "h2c 64"))
    for who in ["peer"] + labels))
for who in labels:
    print(f"{who}: follow {opt.messages / fig.median((who, 'follow')):,.0f} msg/s of CPU (jq -c . "
          f"{opt.messages / fig.median((who, 'follow jq')):,.0f}), --where {opt.messages / fig.median((who, 'where')):,.0f} "
          f"(jq {opt.messages / fig.median((who, 'where jq')):,.0f}); feed {opt.messages / fig.median((who, 'feed')):,.0f} "
          f"msg/s (redis-cli --pipe {opt.messages / fig.median((who, 'feed redis')):,.0f}); one-shot fetch "
          f"{fig.median((who, 'fetch')) * 1000:.2f} ms, feed {fig.median((who, 'feed one')) * 1000:.2f} ms, "
          f"/bin/true {fig.median((who, 'true')) * 1000:.2f} ms")
if len(labels) > 1:
    print()
    print("Each build against the first, medians of the rounds' ratios (above 1: faster, or less CPU a request):")
    for who in labels[1:]:
        parts = []
        for m in ("append 1", "append 16", "h1 16", "h1 64", "h2c 16", "h2c 64"):
            parts.append(f"{m} {spread(fig.ratios((who, m), (labels[0], m)))}")
        for m in ("follow", "where", "feed", "fetch", "feed one", "cpu h1", "cpu h2c", "cpu append"):
            parts.append(f"{m} {spread(fig.ratios((labels[0], m), (who, m)))}")
        print(f"{who}: " + "; ".join(parts))
print(f"({time.monotonic() - started:.0f} s)", file=sys.stderr)
