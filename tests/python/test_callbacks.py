"""Callback safety: exceptions stay in Python, images are copies, closing inside works."""

import gc
import logging
import os
import textwrap
import threading

import brivex
from conftest import fresh_python


def test_close_from_inside_the_data_callback(sim):
    closed = threading.Event()
    holder = {}

    def on_data(image):
        holder["image"] = image
        holder["module"].close()  # on the library's event thread, inside its callback
        closed.set()

    m = brivex.connect(sim.address, on_data=on_data)
    holder["module"] = m
    assert m.read("TCPTIMEOUT") == {"TCPTIMEOUT": 60}
    assert closed.wait(5)
    assert m.closed and m.state == 0
    # The copy handed to on_data stays valid after the connection is gone.
    assert holder["image"].TCPTIMEOUTReceived and holder["image"].TCPTIMEOUT == 60
    gc.collect()
    with brivex.connect(sim.address) as again:
        assert again.read("TCPTIMEOUT") == {"TCPTIMEOUT": 60}


def test_close_from_inside_the_event_callback_while_polling(sim):
    stopped = threading.Event()
    holder = {}

    def on_data(image):
        if image.INPUTSReceived and "module" in holder:
            holder.pop("module").close()
            stopped.set()

    m = brivex.connect(sim.address, on_data=on_data)
    polled = m.poll("INPUTS", period_ms=10)
    holder["module"] = m
    assert stopped.wait(5)
    try:
        for _ in polled:
            pass
    except brivex.Error as failure:
        assert "closed" in str(failure)
    assert m.closed


def test_exceptions_in_user_callbacks_never_reach_the_library(sim, caplog):
    def on_data(image):
        raise RuntimeError("user fault in on_data")

    def on_event(state):
        raise ValueError("user fault in on_event")

    with caplog.at_level(logging.ERROR, logger="brivex"):
        with brivex.connect(sim.address, on_data=on_data, on_event=on_event) as m:
            for n in range(3):
                assert m.read("TCPTIMEOUT") == {"TCPTIMEOUT": 60}
    messages = [r.getMessage() for r in caplog.records]
    assert sum("on_data" in text for text in messages) == 3
    assert any("on_event" in text for text in messages)
    assert any("user fault in on_data" in (r.exc_text or "") for r in caplog.records)


def test_a_forgotten_connection_is_closed_when_collected(sim):
    def open_and_forget():
        brivex.connect(sim.address).read("TCPTIMEOUT")

    open_and_forget()
    gc.collect()
    with brivex.connect(sim.address) as m:
        assert m.read("TCPCONNECTIONSOPENED") == {"TCPCONNECTIONSOPENED": 1}


def test_exit_while_another_thread_opens_closes_what_the_open_gives(sim):
    # A daemon thread is inside connect() when the interpreter exits. The exit handler must
    # not close the handle before it exists and forget the module: the connection the
    # open then gives would live on and call back into an interpreter that is gone.
    code = textwrap.dedent("""
        import atexit, sys, threading, time
        handles = []
        def report():  # registered before brivex's own handler, so it runs after it
            time.sleep(1.5)  # the slow open below has long completed by then
            states = [int(lib._Brivex_GetStateCommunication(h)) for h in handles]
            print("states", states, flush=True)
        atexit.register(report)
        import brivex
        from brivex._connection import lib
        real = lib._Brivex_OpenConnection_MAINPORT
        started = threading.Event()
        def slow(*args):
            started.set()
            time.sleep(1.0)
            handles.append(args[-1]._obj)
            return real(*args)
        lib._Brivex_OpenConnection_MAINPORT = slow
        def opener():
            try:
                brivex.connect(sys.argv[1])
            except brivex.Error:
                pass
        threading.Thread(target=opener, daemon=True).start()
        started.wait(5)
    """)
    done = fresh_python(code.replace("sys.argv[1]", repr(sim.address)), dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert "states [0]" in done.stdout, done.stdout + done.stderr
