"""Every failure raises brivex.Error; refusals carry the library's own text."""

import pytest

import brivex
from brivex._errors import log_path
from conftest import random_loopback


def test_no_module_at_the_address():
    with pytest.raises(brivex.Error) as caught:
        brivex.connect(random_loopback(), timeout=3)
    assert caught.value.library_text == "Initial Test failed\t(Brivex_OpenConnection_MAINPORT)"
    assert brivex.last_error() == caught.value.library_text
    # The inner reason the library logged just before, as the tool prints it.
    reason = "Address IP not found on the network\t(MakeInitialTYPETest)"
    assert caught.value.reason == reason
    assert str(caught.value) == caught.value.library_text + "\n  logged just before: " + reason


@pytest.mark.parametrize("named,state", [
    ("named/deep", "state"),        # the named directory, made
    ("a-file/logs", "state"),       # cannot be made: beside the library (the build tree)
    ("a-file", "state"),            # a file, not a directory: beside the library too
])
def test_the_log_is_where_the_library_writes_it(tmp_path, monkeypatch, named, state):
    (tmp_path / "a-file").write_text("")
    if named:
        monkeypatch.setenv("BRIVEX_LOG_DIR", str(tmp_path / named))
    else:
        monkeypatch.delenv("BRIVEX_LOG_DIR", raising=False)
    monkeypatch.setenv("XDG_STATE_HOME", state if state.startswith("/") else str(tmp_path / state))
    before = log_path()
    address = random_loopback()
    with pytest.raises(brivex.Error):
        brivex.connect(address, timeout=3)
    assert log_path() == before
    assert before is not None and "//" not in before
    with open(before, "rb") as log:
        assert address.encode() in log.read()


@pytest.mark.parametrize("address,library_text", [
    ("192.168.16.256", "Address IP not valid\t(Brivex_OpenConnection_MAINPORT)"),
    ("-1.0.0.1", "Address IP not valid\t(Brivex_OpenConnection_MAINPORT)"),
])
def test_address_refused_by_the_library(address, library_text):
    with pytest.raises(brivex.Error) as caught:
        brivex.connect(address)
    assert caught.value.library_text == library_text


@pytest.mark.parametrize("address", ["", "192.168.16", "a.b.c.d", "1.2.3.4.5", None])
def test_address_that_is_not_dotted(address):
    with pytest.raises(brivex.Error) as caught:
        brivex.connect(address)
    assert caught.value.library_text is None


# (call on an open module, the library's text)
LIBRARY_REFUSALS = [
    (lambda m: m.i2c(0x50, write=bytes(178), read=0),
     "DataLength of I2C buffer is too big. Max Length Value = 180\t(Brivex_ReadWriteI2C)"),
    (lambda m: m.i2c(0x50, read=1, ask_id=65536), "AskID value not valid.\t(Brivex_ReadWriteI2C)"),
    (lambda m: m.i2c(0x50, read=1, ask_id=-1), "AskID value not valid.\t(Brivex_ReadWriteI2C)"),
    (lambda m: next(iter(m.poll("INPUTS", period_ms=0))),
     "Bad value for TimeMiliSec. It's must be positive and bigger than zero"
     "\t(Brivex_SetRepetitiveAskTime)"),
]


@pytest.mark.parametrize("call,library_text", LIBRARY_REFUSALS)
def test_refusals_carry_the_library_text_and_leave_the_module_usable(sim, call, library_text):
    with brivex.connect(sim.address) as m:
        with pytest.raises(brivex.Error) as caught:
            call(m)
        assert caught.value.library_text == library_text
        assert str(caught.value) == library_text
        assert m.read("TCPTIMEOUT") == {"TCPTIMEOUT": 60}
        # A refused poll left nothing behind: the next one runs.
        assert len(list(m.poll("INPUTS", period_ms=20, count=2))) == 2


def test_counter_registers_refused_on_old_firmware_and_the_read_undone(start_sim):
    old = start_sim("--version", "0.1.9.0")
    with brivex.connect(old.address) as m:
        with pytest.raises(brivex.Error) as caught:
            m.read("TCPTIMEOUT", "NBPOWERUP")
        assert caught.value.library_text == (
            "The register NBPOWERUP is available on Brivex from firmware version 2.0 and on "
            "Brivex 2.\t(Brivex_Read_NBPOWERUP)")
        # TCPTIMEOUT, marked before the refusal, did not stay marked.
        assert m.read("OUTPUTS") == {"OUTPUTS": []}


# Faults the package finds itself, before anything is marked.
PACKAGE_REFUSALS = [
    lambda m: m.read(),
    lambda m: m.read("NOSUCH"),
    lambda m: m.read("INPUTVOLTAGEVALUE[16]"),
    lambda m: m.write(),
    lambda m: m.write(TYPE=8),
    lambda m: m.write(TCPTIMEOUT=256),
    lambda m: m.write(TCPTIMEOUT=True),
    lambda m: m.write(OUTPUTS=[16]),
    lambda m: m.write(OUTPUTS="0,9"),
    lambda m: m.write(RS232CONFIG=8),
    lambda m: m.write(I2CSPD=25),
    lambda m: m.write(ANALOGINPUTSTHRESHOLD=12.01),
    lambda m: m.write(ANALOGINPUTSTHRESHOLD=float("nan")),
    lambda m: m.write(MODULENAME="seventeen-bytes!!"),
    lambda m: m.write(MODULENAME="\u20ac" * 6),  # 18 bytes as UTF-8
    lambda m: m.write(MODULENAME=b"x" * 17),
    lambda m: m.write(MODULENAME=r"a\x4"),  # an escape cut short
    lambda m: m.write(MODULENAME=16),
    lambda m: m.write(IPADDRESS="10.0.300.1"),
    lambda m: m.write(WARNINGS=[1]),
    lambda m: m.command("nosuch"),
    lambda m: m.i2c(0x80, read=1),
    lambda m: m.i2c(0x50, read=1, ask_id=2**32),  # ctypes would cut it to 0
    lambda m: m.i2c(0x50, write="text", read=1),
    lambda m: m.poll("TCPTIMEOUT"),
    lambda m: m.poll("INPUTS", period_ms=2.5),
]


@pytest.mark.parametrize("call", PACKAGE_REFUSALS)
def test_faults_found_by_the_package_mark_nothing(sim, call):
    with brivex.connect(sim.address) as m:
        m.write(OUTPUTS=[2])
        with pytest.raises(brivex.Error) as caught:
            call(m)
        assert caught.value.library_text is None
        # A refused write is refused whole: a value before the faulty one was not marked.
        with pytest.raises(brivex.Error):
            m.write(OUTPUTS=[5], TCPTIMEOUT=256)
        m.write(TCPTIMEOUT=61)
        assert m.read("OUTPUTS", "TCPTIMEOUT") == {"OUTPUTS": [2], "TCPTIMEOUT": 61}


def test_no_reply_times_out(start_sim):
    mute = start_sim("--no-reply")
    with brivex.connect(mute.address, timeout=0.5) as m:
        with pytest.raises(brivex.Error, match="no reply from %s within 500 ms" % mute.address):
            m.read("TCPTIMEOUT")


def test_lost_connection_ends_waits_and_later_calls(start_sim):
    module = start_sim("--close-mid-exchange")
    with brivex.connect(module.address, timeout=3) as m:
        with pytest.raises(brivex.Error, match="lost"):
            m.read("TCPTIMEOUT")
        with pytest.raises(brivex.Error, match="lost"):
            m.read("TCPTIMEOUT")


def test_calls_after_close(sim):
    m = brivex.connect(sim.address)
    m.close()
    m.close()  # twice is harmless
    assert m.closed and m.state == 0
    with pytest.raises(brivex.Error, match="closed"):
        m.read("TCPTIMEOUT")
    with pytest.raises(brivex.Error, match="closed"):
        m.poll("INPUTS")


@pytest.mark.parametrize("call", [
    lambda: brivex.scan(max_modules=0),
    lambda: brivex.set_ip("00:50:c2:12:34", "10.0.0.2"),
    lambda: brivex.set_ip("00:50:c2:12:34:zz", "10.0.0.2"),
    lambda: brivex.set_ip("00:50:c2:12:34:56", "10.0.0"),
])
def test_network_calls_check_their_arguments_before_sending(call):
    with pytest.raises(brivex.Error):
        call()
