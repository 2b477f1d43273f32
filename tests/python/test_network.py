"""Scan and address change broadcast, and a traffic drop needs nftables, so they run only
between two network namespaces this test creates (and removes): the host's side and a
simulated module's side of one veth link. They need root; without it they are skipped (in
CI, a failure)."""

import json
import os
import shutil
import subprocess
import sys
import time

import pytest

from conftest import required_path

SUBNET = "10.%d.%d" % (200 + os.getpid() % 50, os.getpid() % 250)


def ip(*arguments, check=True):
    return subprocess.run(["ip"] + list(arguments), capture_output=True, text=True,
                          timeout=30, check=check)


def remove_leftovers():
    # What a run killed outright (CTest's time-out sends SIGKILL) left behind: namespaces
    # of this lab whose test process is gone, with whatever still runs in them.
    for line in ip("netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        parts = name.split("-")
        if len(parts) == 4 and parts[:2] == ["brivex", "py"] and parts[2].isdigit():
            if not os.path.exists("/proc/%s" % parts[2]):
                for pid in ip("netns", "pids", name, check=False).stdout.split():
                    subprocess.run(["kill", "-KILL", pid], check=False)
                ip("netns", "del", name, check=False)


@pytest.fixture
def lab():
    reason = None
    if os.geteuid() != 0:
        reason = "the namespace lab needs root"
    elif shutil.which("ip") is None:
        reason = "the namespace lab needs ip (iproute2)"
    if reason:
        if os.environ.get("CI"):
            pytest.fail(reason + " (CI must run it)")
        pytest.skip(reason)
    remove_leftovers()
    host, module = "brivex-py-%d-h" % os.getpid(), "brivex-py-%d-m" % os.getpid()
    simulator = None
    try:
        for ns in (host, module):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", host, "link", "add", "h0", "type", "veth", "peer", "name", "m0", "netns", module)
        for ns, link, address in ((host, "h0", SUBNET + ".1"), (module, "m0", SUBNET + ".2")):
            ip("-n", ns, "addr", "add", address + "/24", "broadcast", SUBNET + ".255", "dev", link)
            ip("-n", ns, "link", "set", link, "up")
        # A default route on the host's side, so that 255.255.255.255 leaves on the link.
        ip("-n", host, "route", "add", "default", "dev", "h0")
        simulator = subprocess.Popen(
            ["ip", "netns", "exec", module, required_path("BRIVEX_SIM"), "--address",
             SUBNET + ".2", "--broadcast", "--mac", "00:50:c2:00:00:07", "--name", "ns-module"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = simulator.stdout.readline()
        assert line.startswith("ready "), line + simulator.stderr.read()

        def run_in_host(code):
            return subprocess.run(["ip", "netns", "exec", host, sys.executable, "-c", code],
                                  capture_output=True, text=True, timeout=60)

        def give_module(address):
            ip("-n", module, "addr", "add", address + "/24", "dev", "m0")

        def start_in_host(code):
            return subprocess.Popen(["ip", "netns", "exec", host, sys.executable, "-u", "-c",
                                     code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)

        def nft_in_module(*arguments):
            return subprocess.run(["ip", "netns", "exec", module, "nft"] + list(arguments),
                                  capture_output=True, text=True, timeout=30)

        run_in_host.give_module = give_module
        run_in_host.start = start_in_host
        run_in_host.nft_in_module = nft_in_module
        yield run_in_host
    finally:
        if simulator is not None:
            simulator.terminate()
            try:
                simulator.wait(timeout=10)
            except subprocess.TimeoutExpired:
                simulator.kill()
                simulator.wait(timeout=10)
        for ns in (host, module):
            ip("netns", "del", ns, check=False)


SCAN = "import brivex, json; print(json.dumps(brivex.scan(max_modules=4)))"


def test_scan_and_set_ip_between_namespaces(lab):
    found = lab(SCAN)
    assert found.returncode == 0, found.stderr
    assert json.loads(found.stdout) == [{
        "address": SUBNET + ".2", "mac": "00:50:c2:00:00:07", "type": 8, "model": 0,
        "version": "2.5", "name": "ns-module"}]

    changed = lab("import brivex; brivex.set_ip('00:50:c2:00:00:07', '%s.9', '255.255.255.0')"
                  % SUBNET)
    assert changed.returncode == 0, changed.stderr
    # The module acknowledged; it moves once its link holds the address.
    lab.give_module(SUBNET + ".9")
    deadline = time.monotonic() + 15
    while True:  # the module moves to its new address
        found = lab(SCAN)
        modules = json.loads(found.stdout) if found.returncode == 0 else []
        if [m["address"] for m in modules] == [SUBNET + ".9"] or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert [m["address"] for m in modules] == [SUBNET + ".9"]
    reading = lab("import brivex\nwith brivex.connect('%s.9') as m: print(m.read('IPADDRESS'))"
                  % SUBNET)
    assert reading.stdout.strip() == "{'IPADDRESS': '%s.9'}" % SUBNET, reading.stderr


def test_set_ip_to_an_unknown_mac_fails_with_the_library_text(lab):
    failed = lab("import brivex\ntry:\n    brivex.set_ip('00:50:c2:00:00:99', '%s.20')\n"
                 "except brivex.Error as e:\n    print(repr(e.library_text))" % SUBNET)
    assert failed.returncode == 0, failed.stderr
    assert failed.stdout.strip() == repr("ChangeIPAddress Failed\t(Brivex_ChangeIPAddress)")


POLL_ACROSS_A_DROP = """
import json, time, brivex
after, deadline = None, time.monotonic() + 60
def event(e):
    global after
    print(json.dumps(e))
    after = 0 if e["event"] == "back" else None
with brivex.connect("%s.2", timeout=1.0, reconnect=True) as m:
    for n, reply in enumerate(m.poll("INPUTS", period_ms=100, on_event=event)):
        print(json.dumps({"reply": n, "time": reply.time}))
        after = None if after is None else after + 1
        if after == 20 or time.monotonic() > deadline:
            break
"""


def test_a_five_second_traffic_drop_is_a_gap_in_a_reconnecting_poll(lab):
    if shutil.which("nft") is None:
        pytest.fail("nft (nftables) is missing: scripts/install-deps installs it")
    poll = lab.start(POLL_ACROSS_A_DROP % SUBNET)
    try:
        lines = [json.loads(poll.stdout.readline()) for _ in range(10)]
        assert [line.get("reply") for line in lines] == list(range(10)), lines
        # All the module's traffic dropped inside its namespace: a pulled cable.
        for rule in (["add", "table", "inet", "cable"],
                     ["add", "chain", "inet", "cable", "in",
                      "{ type filter hook input priority 0; policy drop; }"],
                     ["add", "chain", "inet", "cable", "out",
                      "{ type filter hook output priority 0; policy drop; }"]):
            added = lab.nft_in_module(*rule)
            assert added.returncode == 0, added.stderr
        time.sleep(5)
        removed = lab.nft_in_module("delete", "table", "inet", "cable")
        assert removed.returncode == 0, removed.stderr
        restored = time.time()
        out, err = poll.communicate(timeout=90)
    finally:
        if poll.poll() is None:
            poll.kill()
            poll.wait()
    assert poll.returncode == 0, err
    lines += [json.loads(line) for line in out.splitlines()]
    events = [line for line in lines if "event" in line]
    assert [e["event"] for e in events] == ["lost", "back"], events
    assert events[0]["reason"] == "no reply for 1200 ms"
    assert events[1]["tries"] == 0  # the TCP connection outlived the drop
    # TCP retransmits on its own timer (up to about 3 s after a 5 s drop), and the library
    # ends the exchange it gave up on (3 s) before the next.
    assert events[1]["time"] - restored < 10
    replies = [line for line in lines if "reply" in line]
    assert [r["reply"] for r in replies] == list(range(len(replies)))
    assert sum(1 for r in replies if r["time"] > events[1]["time"]) >= 19
