"""CPU time of a running process, for the benchmarks that compare idle or
steady processes.

Nanosecond run time from schedstat, summed over the threads: clock ticks
are too coarse for processes that use microseconds per second."""
import os


def cpu_seconds(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended between the listing and the read
    return total / 1e9


def user_system_seconds(pid):
    """User and system seconds of the whole process from /proc/PID/stat,
    threads that ended included, in clock ticks: for the split of a total
    large enough that a tick is small beside it."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def children(pid):
    """The processes whose parent is PID (e.g. nginx's workers)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found
