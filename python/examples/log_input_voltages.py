#!/usr/bin/env python3
"""Logs INPUTVOLTAGEVALUE of all 16 analog inputs at 10 Hz to a CSV file and, when
matplotlib is installed (Debian: python3-matplotlib), plots them. Each row carries its
wall-clock time; a module that reboots or a link that drops only leaves a gap in the log.

    python3 log_input_voltages.py 192.168.16.101 --seconds 60 --csv volts.csv --plot volts.png
"""

import argparse
import csv
import sys

import brivex


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address", help="the module's IP address")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to log")
    parser.add_argument("--csv", default="input_voltages.csv", help="the CSV file to write")
    parser.add_argument("--plot", help="an image file for the plot (needs matplotlib)")
    args = parser.parse_args()

    inputs = ["INPUTVOLTAGEVALUE[%d]" % k for k in range(16)]
    rows = []

    def report(event):
        if event["event"] == "lost":
            print("log_input_voltages: link lost (%s); reconnecting" % event["reason"],
                  file=sys.stderr)
        else:
            print("log_input_voltages: back after %.1f s" % event["gap"], file=sys.stderr)

    try:
        with brivex.connect(args.address, reconnect=True) as module, \
                open(args.csv, "w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(["time", "seconds"] + inputs)
            start = None
            for reply in module.poll(inputs, period_ms=100, on_event=report):
                stamp, values = reply
                start = stamp if start is None else start
                row = [reply.datetime.isoformat(timespec="milliseconds"),
                       round(stamp - start, 4)] + [values[name] for name in inputs]
                writer.writerow(row)
                out.flush()  # a log read while it grows, or cut short, is whole up to here
                rows.append(row)
                if stamp - start >= args.seconds:
                    break
    except brivex.Error as failure:
        print("log_input_voltages: %s" % failure, file=sys.stderr)
        return 1
    print("%d rows written to %s" % (len(rows), args.csv))

    if args.plot:
        try:
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("matplotlib is not installed: no plot (Debian: python3-matplotlib)")
            return 0
        figure, axes = plt.subplots(figsize=(10, 5))
        for k, name in enumerate(inputs):
            axes.plot([r[1] for r in rows], [r[k + 2] for r in rows], label=str(k))
        axes.set_xlabel("seconds")
        axes.set_ylabel("volts")
        axes.set_title("Analog inputs of %s" % args.address)
        axes.legend(title="input", ncol=8, fontsize="small")
        figure.savefig(args.plot)
        print("plot written to %s" % args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
