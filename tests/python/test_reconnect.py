"""connect(reconnect=True): a module killed and started again under a poll, a read or a
pending write. The poll goes on, says lost and back, and misses no answer once back; a
request pending at the loss fails and is never sent again. Without reconnect a loss ends
everything, as before."""

import threading
import time

import pytest

import brivex

PERIOD_MS = 200


def kill(sim):
    sim.process.kill()
    sim.process.wait(timeout=5)


def restart_later(start_sim, address, delay):
    """Starts a module on `address` after `delay` s; returns the thread and when it was up."""
    started = {}

    def run():
        time.sleep(delay)
        start_sim(address=address)
        started["at"] = time.monotonic()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, started


def test_poll_rides_through_a_restart(start_sim):
    sim = start_sim()
    events = []
    replies = []
    with brivex.connect(sim.address, timeout=3, reconnect=True) as m:
        for reply in m.poll("INPUTS", period_ms=PERIOD_MS, on_event=events.append):
            replies.append((reply, len(events)))
            # Each reply carries its wall-clock time, taken when it arrived.
            lag = time.monotonic() - reply.stamp
            assert abs(time.time() - lag - reply.time) < 0.05
            assert reply.datetime.utcoffset() is not None
            if len(replies) == 5:
                kill(sim)
                thread, restarted = restart_later(start_sim, sim.address, 1.5)
            if len(events) == 2 and sum(1 for _, seen in replies if seen == 2) == 10:
                break
        thread.join()
    assert [e["event"] for e in events] == ["lost", "back"], events
    lost, back = events
    assert lost["reason"].startswith(("connection closed", "socket error"))
    assert back["tries"] >= 1 and back["gap"] >= 1.4
    # Back within 1 s of the module, plus the delay in force (at most 2 s after 1.5 s down)
    # and the 2 s opening test of a try that asked while the module was still down.
    back_at = time.monotonic() - (time.time() - back["time"])
    assert back_at - restarted["at"] < 5.0
    after = [reply for reply, seen in replies if seen == 2]
    assert after[0].time - back["time"] < 1.0
    # Polling goes on once back without a stall. A tick skipped while an answer is late
    # already leaves two periods between replies, and a loaded machine (sanitizer builds in
    # parallel) adds scheduling delay, so the bound is a stall, not one missed answer.
    gaps = [b.stamp - a.stamp for a, b in zip(after, after[1:])]
    assert max(gaps) < 5 * PERIOD_MS / 1000, gaps


def test_without_reconnect_a_loss_ends_the_poll(start_sim):
    sim = start_sim()
    with brivex.connect(sim.address, timeout=3) as m:
        polled = m.poll("INPUTS", period_ms=50)
        next(polled)
        kill(sim)
        with pytest.raises(brivex.Error, match="lost"):
            for _ in polled:
                pass
        with pytest.raises(brivex.Error, match="lost"):
            m.read("OUTPUTS")


def test_a_write_pending_at_the_loss_fails_and_is_not_sent_again(start_sim):
    slow = start_sim("--reply-delay", "3000")
    with brivex.connect(slow.address, timeout=10, reconnect=True) as m:
        outcome = {}

        def write():
            began = time.monotonic()
            try:
                m.write(OUTPUTS=[5])
            except brivex.Error as failure:
                outcome["error"] = failure
            outcome["seconds"] = time.monotonic() - began

        writer = threading.Thread(target=write)
        writer.start()
        time.sleep(0.5)  # the write is on its way, its answer held back
        kill(slow)
        start_sim(address=slow.address)
        writer.join(timeout=15)
        assert "not sent again" in str(outcome.get("error")), outcome
        assert outcome["seconds"] < 5  # at the loss, not at the time-out
        # The new module never got the write: a replay would have set output 5.
        assert m.read("OUTPUTS") == {"OUTPUTS": []}
        time.sleep(0.5)
        assert m.read("OUTPUTS") == {"OUTPUTS": []}


def test_requests_wait_their_time_out_for_the_link(start_sim):
    sim = start_sim()
    # The wrapper's own view of the loss: its on_event comes once it has marked the link
    # down (the library's state may say so a moment earlier).
    lost = threading.Event()
    with brivex.connect(sim.address, timeout=1.0, reconnect=True,
                        on_event=lambda state: state != 1 and lost.set()) as m:
        kill(sim)
        assert lost.wait(5), "the loss was never reported"
        began = time.monotonic()
        with pytest.raises(brivex.Error, match="no connection to %s within 1000 ms" % sim.address):
            m.read("TCPTIMEOUT")
        assert time.monotonic() - began >= 0.9
        thread, _ = restart_later(start_sim, sim.address, 0.5)
        m.timeout = 10.0
        assert m.read("TCPTIMEOUT") == {"TCPTIMEOUT": 60}
        thread.join()
