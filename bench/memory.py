"""Calls workload A a million times and reports the resident-memory growth after warm-up."""
import os
import resource
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import workloads as w  # noqa: E402


def rss_kib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * resource.getpagesize() // 1024


def main(calls=1_000_000, warmup=50_000):
    reg = w.registry()
    for _ in range(warmup):
        w.plan_a(reg)
    before = rss_kib()
    for _ in range(calls):
        w.plan_a(reg)
    after = rss_kib()
    growth = after - before
    print(f"plan_query x {calls:,} after {warmup:,} warm-up calls: "
          f"RSS {before:,} KiB -> {after:,} KiB, growth {growth:,} KiB "
          f"({'ok' if growth < 1024 else 'OVER'} against the 1 MiB budget)")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
