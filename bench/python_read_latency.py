#!/usr/bin/env python3
"""One-register read latency of the Python package next to a C host, in the same run.

Starts brivex-sim on a free loopback address; a C host (brivex_read_latency) and the
Python package each keep one connection open and read TCPTIMEOUT, timed from the call to
the moment the caller has the value. The blocks of the two alternate, so that the load
of the machine falls on both alike. Prints medians, p99 and max in microseconds, and the
ratio Python / C.

    cmake --build --preset default --target brivex_read_latency brivex-sim Brivex_DLLInterface
    /usr/bin/python3 bench/python_read_latency.py
"""

import argparse
import os
import random
import select
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def start_simulator(program):
    for _ in range(20):
        address = "127.%d.%d.%d" % (random.randrange(256), random.randrange(256),
                                    random.randrange(2, 255))
        process = subprocess.Popen([program, "--address", address], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        seen = b""
        while time.monotonic() < deadline and process.poll() is None:
            if select.select([process.stdout], [], [], 0.1)[0]:
                seen += os.read(process.stdout.fileno(), 256)
                if ("ready %s" % address).encode() in seen:
                    return process, address
        process.terminate()
        process.wait(5)
    sys.exit("python_read_latency: no free loopback address for brivex-sim")


def main():
    build = ROOT / "build" / "default"
    parser = argparse.ArgumentParser(description="Python / C one-register read latency")
    parser.add_argument("--build", default=str(build), help="the build tree (default preset)")
    parser.add_argument("--blocks", type=int, default=10)
    parser.add_argument("--per-block", type=int, default=200)
    args = parser.parse_args()
    build = Path(args.build)
    os.environ.setdefault("BRIVEX_LIBRARY",
                          str(build / "library" / "libBrivex_DLLInterface.so.2"))
    sys.path.insert(0, str(ROOT / "python"))
    import brivex

    simulator, address = start_simulator(str(build / "simulator" / "brivex-sim"))
    host = subprocess.Popen([str(build / "bench" / "brivex_read_latency"), address],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    c_samples, py_samples = [], []
    try:
        with brivex.connect(address) as module:
            def python_block(count):
                samples = []
                for _ in range(count):
                    start = time.perf_counter_ns()
                    module.read("TCPTIMEOUT")
                    samples.append(time.perf_counter_ns() - start)
                return samples

            def c_block(count):
                host.stdin.write("%d\n" % count)
                host.stdin.flush()
                line = host.stdout.readline().split()
                if len(line) != count:
                    sys.exit("python_read_latency: the C host failed")
                return [int(v) for v in line]

            python_block(50)  # warm-up of both sides
            c_block(50)
            for block in range(args.blocks):
                order = (c_block, python_block) if block % 2 == 0 else (python_block, c_block)
                for run in order:
                    (c_samples if run is c_block else py_samples).extend(run(args.per_block))
    finally:
        host.stdin.close()
        host.wait(10)
        simulator.terminate()
        simulator.wait(10)

    def row(label, samples):
        us = [s / 1000 for s in samples]
        return label, statistics.median(us), percentile(us, 0.99), max(us)

    c_row = row("C host, libBrivex_DLLInterface", c_samples)
    py_row = row("Python, brivex Module.read", py_samples)
    print("  One-register read (TCPTIMEOUT), call to value (us)   median       p99       max")
    for label, median, p99, top in (c_row, py_row):
        print("  %-50s %9.1f %9.1f %9.1f" % (label, median, p99, top))
    print("  %-50s %9.2f %9.2f %9.2f" % ("ratio Python / C", py_row[1] / c_row[1],
                                         py_row[2] / c_row[2], py_row[3] / c_row[3]))
    print("  (%d reads each, in %d interleaved blocks)" % (len(c_samples), args.blocks))


if __name__ == "__main__":
    main()
