"""What `brivex` prints per reply, read by the tools a user would read it with: CSV with
Python's csv module, wall-clock times against this host's clock; and its poll that ends
with the statistics at Ctrl-C, also in the middle of a gap."""

import csv
import datetime
import io
import json
import os
import select
import signal
import subprocess
import time

import brivex
from conftest import required_path, run_tool


def local_offset(moment):
    return datetime.datetime.fromtimestamp(moment).astimezone().utcoffset()


def test_poll_csv_rows_parse_and_their_times_follow_the_host_clock(sim):
    tool = subprocess.Popen([required_path("BRIVEX_TOOL"), "poll", sim.address, "--csv", "--utc",
                             "--period", "50", "--count", "20", "INPUTS", "VOLTAGE"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines, arrivals = [], []
    try:
        for line in tool.stdout:  # the tool flushes every row
            arrivals.append(time.time())
            lines.append(line.decode())
        assert tool.wait(timeout=30) == 0
        statistics = tool.stderr.read().decode()
    finally:
        if tool.poll() is None:
            tool.kill()
        tool.stdout.close()
        tool.stderr.close()
    rows = list(csv.reader(io.StringIO("".join(lines), newline="")))
    assert rows[0] == ["time", "reply", "elapsed_ms", "interval_ms", "INPUTS", "VOLTAGE"]
    assert len(rows) == 21
    assert "20 replies; interval between replies: count 19" in statistics
    stamps = []
    for row, arrived in zip(rows[1:], arrivals[1:]):
        assert row[0].endswith("Z")
        stamp = datetime.datetime.fromisoformat(row[0].replace("Z", "+00:00")).timestamp()
        # Taken at the reply, printed at once: within 50 ms of this host's clock.
        assert -0.005 <= arrived - stamp <= 0.05, (row, arrived)
        stamps.append(stamp)
        assert [int(k) for k in row[4].split(",")] == sorted(int(k) for k in row[4].split(","))
        assert 20 < float(row[5]) < 30
    assert stamps == sorted(stamps)
    assert [int(row[1]) for row in rows[1:]] == list(range(1, 21))


def test_read_csv_quotes_values_and_gives_local_time_with_its_offset(sim):
    run_tool("write", sim.address, 'MODULENAME=a,"b', "OUTPUTS=0,9")
    before = time.time()
    out = run_tool("read", sim.address, "--csv", "--timestamps", "MODULENAME", "OUTPUTS",
                   "TCPTIMEOUT").stdout
    rows = list(csv.DictReader(io.StringIO(out, newline="")))
    assert len(rows) == 1
    row = rows[0]
    assert (row["MODULENAME"], row["OUTPUTS"], row["TCPTIMEOUT"]) == ('a,"b', "0,9", "60")
    moment = datetime.datetime.fromisoformat(row["time"])
    assert moment.utcoffset() == local_offset(before)
    assert before - 0.005 <= moment.timestamp() <= time.time()
    # info: the same columns as read gives for every register.
    info = list(csv.DictReader(io.StringIO(run_tool("info", sim.address, "--csv", "--utc").stdout,
                                           newline="")))
    assert len(info) == 1 and info[0]["time"].endswith("Z")
    assert (info[0]["TYPE"], info[0]["MODULENAME"]) == ("type 8, model 0 (Brivex)", 'a,"b')
    assert info[0]["INPUTVOLTAGEVALUE[15]"]
    # --json and --version before the command name.
    assert json.loads(run_tool("--json", "read", sim.address, "TCPTIMEOUT").stdout) == {
        "TCPTIMEOUT": 60}
    version = run_tool("--version").stdout.splitlines()
    assert version == ["brivex " + brivex.__version__, "library " + brivex.version()]


def test_ctrl_c_during_a_gap_ends_the_reconnecting_poll_with_the_statistics(sim):
    tool = subprocess.Popen([required_path("BRIVEX_TOOL"), "poll", sim.address, "--reconnect",
                             "--period", "50", "INPUTS"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b""
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and b"lost: " not in out:
            ready, _, _ = select.select([tool.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(tool.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
                if out.count(b"INPUTS=") >= 3 and sim.process.poll() is None:
                    sim.process.kill()
                    sim.process.wait(timeout=5)
        assert b"lost: " + sim.address.encode() in out, out
        tool.send_signal(signal.SIGINT)
        rest, err = tool.communicate(timeout=15)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    text = (out + rest).decode()
    assert tool.returncode == 0, (text, err)
    assert " replies; interval between replies: count " in text
    assert "\n1 gap without replies: " in text, text
