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
