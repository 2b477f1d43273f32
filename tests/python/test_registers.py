"""Reads, writes and commands against the simulated module, in the forms of the tool."""

import json
import struct

import pytest

import brivex
from brivex._registers import volts
from conftest import run_tool

# Registers whose value moves between two reads: compared by form, not by value.
LIVE = {"VOLTAGE", "INPUTS", "TIMEINSERVICE", "TCPCONNECTIONSOPENED"}


def is_live(key):
    return key in LIVE or key.startswith("INPUTVOLTAGEVALUE")


def test_read_matches_the_tool_for_every_register(sim):
    # The tool reads first, alone, so that the stable registers are the same for both.
    tool = json.loads(run_tool("read", "--json", sim.address, *brivex.REGISTERS).stdout)
    with brivex.connect(sim.address) as m:
        mine = m.read(*brivex.REGISTERS)
    assert list(mine) == list(tool) == list(brivex.REGISTERS)
    for key, value in tool.items():
        if is_live(key):
            assert type(mine[key]) is type(value), key
        else:
            assert mine[key] == value, key
    assert mine["TYPE"] == {"type": 8, "model": 0}
    assert mine["VERSION"] == {"major": 2, "minor": 5, "byte0": 0, "byte1": 0}
    assert mine["IPADDRESS"] == sim.address
    assert mine["ETHERNETMAC"] == "00:50:c2:12:34:56"
    assert mine["MODULENAME"] == "BRIVEX-SIM"


def test_register_names_as_the_tool_takes_them(sim):
    with brivex.connect(sim.address) as m:
        values = m.read("tcptimeout", "INPUTVOLTAGEVALUE3", "INPUTVOLTAGEVALUE[3]", "TCPTIMEOUT")
        assert list(values) == ["TCPTIMEOUT", "INPUTVOLTAGEVALUE[3]"]
        assert list(m.read("INPUTVOLTAGEVALUE")) == ["INPUTVOLTAGEVALUE[%d]" % k
                                                    for k in range(16)]


# (register, value written, value read back): one row per form of value.
WRITES = [
    ("OUTPUTS", [0, 9, 15], [0, 9, 15]),
    ("OUTPUTS", [], []),
    ("COMOPTIONS", [0, 3, 31], [0, 3, 31]),
    ("IPADDRESS", "10.1.2.3", "10.1.2.3"),
    ("SUBNETMASK", "255.255.0.0", "255.255.0.0"),
    ("TCPTIMEOUT", 0, 0),
    ("TCPTIMEOUT", 255, 255),
    ("MODULENAME", "bench-7", "bench-7"),
    ("MODULENAME", "sixteen-bytes-ok", "sixteen-bytes-ok"),
    ("MODULENAME", "caf\xe9", "caf\xe9"),  # as UTF-8: five bytes
    ("RS232CONFIG", 135, 135),
    ("I2CSPD", 24, 24),
    ("ANALOGINPUTSTHRESHOLD", -0.5, -0.5),
    ("ANALOGINPUTSTHRESHOLD", 12.0, 12.0),
    ("WARNINGS", [], []),
]


@pytest.mark.parametrize("register,written,expected", WRITES)
def test_write_then_read_back(sim, register, written, expected):
    with brivex.connect(sim.address) as m:
        m.write(**{register: written})
        assert m.read(register) == {register: expected}
    # The tool sees the same value, in the same form.
    assert json.loads(run_tool("read", "--json", sim.address, register).stdout) == {
        register: expected}


# (bytes the module holds, the one text of them): valid UTF-8 as it is, any other byte
# as \xNN, in the tool's text, its JSON and Python alike.
NAME_FORMS = [
    (b"bench-7", "bench-7"),
    ("\u20ac 5".encode(), "\u20ac 5"),
    ("Gr\u00fc\u00dfe \U0001f600".encode(), "Gr\u00fc\u00dfe \U0001f600"),
    (b"\xff\xfe", r"\xff\xfe"),
    (b"ab\xe2\x82", r"ab\xe2\x82"),  # a character cut at the end
    (b"\xed\xa0\x80", r"\xed\xa0\x80"),  # a surrogate
    (b"\xc2\x9b\xc2\xa0", "\\xc2\\x9b\u00a0"),  # a C1 control, then a no-break space
    (b"a\\b\tc", r"a\x5cb\x09c"),
    (b"a\0b", r"a\x00b"),
    (b"0123456789abcdef", "0123456789abcdef"),
]


@pytest.mark.parametrize("raw,text", NAME_FORMS)
def test_module_name_forms_agree_in_tool_json_and_python(sim, raw, text):
    assert brivex.name_text(raw) == text
    assert brivex.name_bytes(text) == raw.ljust(16, b"\0")
    with brivex.connect(sim.address) as m:
        m.write(MODULENAME=raw)  # the raw bytes
        assert m.read("MODULENAME") == {"MODULENAME": text}
    assert run_tool("read", sim.address, "MODULENAME").stdout == "MODULENAME=%s\n" % text
    assert json.loads(run_tool("read", "--json", sim.address, "MODULENAME").stdout) == {
        "MODULENAME": text}
    # Writing takes the text back, in the tool and in Python.
    with brivex.connect(sim.address) as m:
        m.write(MODULENAME="other")
    run_tool("write", sim.address, "MODULENAME=" + text)
    with brivex.connect(sim.address) as m:
        assert m.read("MODULENAME") == {"MODULENAME": text}
        m.write(MODULENAME="other")
        m.write(MODULENAME=text)
        assert m.read("MODULENAME") == {"MODULENAME": text}


def test_one_write_carries_several_registers(sim):
    with brivex.connect(sim.address) as m:
        m.write(OUTPUTS=[0, 9], TCPTIMEOUT=40, MODULENAME="lab")
        assert m.read("OUTPUTS", "TCPTIMEOUT", "MODULENAME") == {
            "OUTPUTS": [0, 9], "TCPTIMEOUT": 40, "MODULENAME": "lab"}


@pytest.mark.parametrize("save,restore", [("save-user", "restore-user"),
                                          ("SAVEFACTORYPARAMETERS", "restore-factory")])
def test_commands_save_and_restore(sim, save, restore):
    with brivex.connect(sim.address) as m:
        m.write(TCPTIMEOUT=33)
        m.command(save)
        m.write(TCPTIMEOUT=44)
        assert m.read("TCPTIMEOUT") == {"TCPTIMEOUT": 44}
        m.command(restore)
        assert m.read("TCPTIMEOUT") == {"TCPTIMEOUT": 33}


def test_reset_command_counts_a_power_up(sim):
    with brivex.connect(sim.address) as m:
        assert m.read("NBPOWERUP") == {"NBPOWERUP": 1}
        m.command("reset")  # the module then closes every connection
    with brivex.connect(sim.address) as m:
        assert m.read("NBPOWERUP") == {"NBPOWERUP": 2}


def float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


@pytest.mark.parametrize("value,shortest", [
    (float32(24.013855), 24.013855),
    (float32(0.1), 0.1),
    (float32(-0.5), -0.5),
    (float32(6.1929016), 6.1929016),
    (float32(1e-7), 1e-7),
    (float32(3.4028235e38), 3.4028235e38),
    (0.0, 0.0),
    (float("nan"), None),
    (float("inf"), None),
])
def test_volts_are_the_shortest_text_of_the_float(value, shortest):
    assert volts(value) == shortest
