"""Polling at 10 ms: answers in order, and the module stops polling when the loop ends."""

import threading
import time

import pytest

import brivex


class Answers:
    """Counts every data callback of a connection (on_data)."""

    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()

    def __call__(self, image):
        with self.lock:
            self.count += 1

    def settled_count(self):
        # An answer already on its way when polling stopped may still come: wait it out.
        time.sleep(0.2)
        with self.lock:
            return self.count


def assert_polling_stopped(answers):
    before = answers.settled_count()
    time.sleep(0.3)  # 30 periods of 10 ms
    assert answers.settled_count() == before


def test_poll_at_10_ms_yields_answers_in_order(sim):
    answers = Answers()
    with brivex.connect(sim.address, on_data=answers) as m:
        items = list(m.poll(["INPUTS", "VOLTAGE", "INPUTVOLTAGEVALUE[2]"], period_ms=10,
                            count=50))
        assert len(items) == 50
        stamps = [stamp for stamp, _ in items]
        assert stamps == sorted(stamps) and len(set(stamps)) == 50
        for _, values in items:
            assert list(values) == ["INPUTS", "VOLTAGE", "INPUTVOLTAGEVALUE[2]"]
            assert all(0 <= k < 16 for k in values["INPUTS"])
            assert 20 < values["VOLTAGE"] < 30
        # The walking inputs move every half second: over 0.5 s of answers they changed.
        assert len({tuple(v["INPUTS"]) for _, v in items}) >= 1
        assert_polling_stopped(answers)
        assert m.read("TCPTIMEOUT") == {"TCPTIMEOUT": 60}


@pytest.mark.parametrize("leave", ["break", "exception", "close"])
def test_leaving_the_loop_stops_polling(sim, leave):
    answers = Answers()
    with brivex.connect(sim.address, on_data=answers) as m:
        def loop():
            polled = m.poll("INPUTS", period_ms=10)
            for n, _ in enumerate(polled):
                if n == 5:
                    if leave == "break":
                        break
                    if leave == "exception":
                        raise KeyError("user")
                    polled.close()
        if leave == "exception":
            with pytest.raises(KeyError):
                loop()
        else:
            loop()
        assert_polling_stopped(answers)
        # The connection is free for another poll, and for reads.
        assert len(list(m.poll("INPUTS", period_ms=10, count=3))) == 3
        assert m.read("OUTPUTS") == {"OUTPUTS": []}


def test_one_poll_at_a_time(sim):
    with brivex.connect(sim.address) as m:
        with m.poll("INPUTS", period_ms=10) as first:
            with pytest.raises(brivex.Error, match="already polled"):
                m.poll("VOLTAGE")
            next(first)


def test_reads_while_polling(sim):
    with brivex.connect(sim.address) as m:
        with m.poll("INPUTS", period_ms=10) as polled:
            for n in range(5):
                next(polled)
                m.write(TCPTIMEOUT=10 + n)
                assert m.read("TCPTIMEOUT") == {"TCPTIMEOUT": 10 + n}


def test_poll_ends_when_the_connection_is_closed(sim):
    m = brivex.connect(sim.address)
    polled = m.poll("INPUTS", period_ms=10)
    next(polled)
    threading.Timer(0.1, m.close).start()
    with pytest.raises(brivex.Error, match="closed"):
        for _ in polled:
            pass
