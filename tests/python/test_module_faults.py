"""A module is an untrusted peer: answers cut up, merged, late, damaged or oversized.
A request waits for the marks of what it asked for, over however many callbacks the
answer takes, and fails with brivex.Error (never hangs) when they do not all come."""

import json

import pytest

import brivex
from conftest import run_tool

# Registers that differ between two simulated modules, or from one read to the next.
VARYING = {"VOLTAGE", "INPUTS", "TIMEINSERVICE", "TCPCONNECTIONSOPENED", "IPADDRESS"}


def same_forms(mine, reference):
    assert list(mine) == list(reference)
    for key, value in reference.items():
        if key in VARYING or key.startswith("INPUTVOLTAGEVALUE"):
            assert type(mine[key]) is type(value), key
        else:
            assert mine[key] == value, key


@pytest.mark.parametrize("options", [
    ("--split-chunk", "7", "--split-gap", "5"),    # every answer in pieces of 7 bytes
    ("--split-chunk", "1", "--split-gap", "1"),    # byte by byte
    ("--reply-delay", "300"),                      # late, within the time-out
    ("--merge-replies", "--merge-window", "100"),  # held, then sent alone
])
def test_answers_that_arrive_in_pieces_or_late(start_sim, options):
    # The reference: the tool's reading of a well-behaved module.
    tool = json.loads(run_tool("read", "--json", start_sim().address, *brivex.REGISTERS).stdout)
    module = start_sim(*options)
    with brivex.connect(module.address, timeout=5) as m:
        same_forms(m.read(*brivex.REGISTERS), tool)
        m.write(OUTPUTS=[3], MODULENAME="cut up")
        assert m.read("OUTPUTS", "MODULENAME") == {"OUTPUTS": [3], "MODULENAME": "cut up"}
        assert m.i2c(0x20, write=b"\x00", read=4) == (0, b"BRVX")
        assert len(list(m.poll(["INPUTS", "VOLTAGE"], period_ms=50, count=3))) == 3


@pytest.mark.parametrize("options,registers,missing", [
    (("--corrupt-checksum",), ("TCPTIMEOUT",), "TCPTIMEOUT"),
    (("--unknown-register",), ("TCPTIMEOUT", "OUTPUTS"), "OUTPUTS"),
    (("--oversized-frame",), ("TCPTIMEOUT",), "TCPTIMEOUT"),
    (("--reply-delay", "1500"), ("TCPTIMEOUT",), "TCPTIMEOUT"),
])
def test_answers_that_never_complete_fail_with_what_is_missing(start_sim, options, registers,
                                                               missing):
    module = start_sim(*options)
    with brivex.connect(module.address, timeout=0.5) as m:
        with pytest.raises(brivex.Error) as caught:
            m.read(*registers)
        assert "no reply from %s within 500 ms (missing: %s)" % (module.address, missing) \
            in str(caught.value)


def test_items_before_an_unknown_register_still_count(start_sim):
    module = start_sim("--unknown-register")
    with brivex.connect(module.address, timeout=2) as m:
        assert m.read("TCPTIMEOUT") == {"TCPTIMEOUT": 60}
