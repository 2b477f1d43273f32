"""Connections to a module's main port, and the library-wide calls.

Threads: the library calls back on its own event thread. The callbacks here copy what
they need out of the register image, hand it to whoever waits (a threading.Event, or an
asyncio loop through call_soon_threadsafe) and return at once; nothing in them blocks.
The three C callbacks are created once for the whole process and find their connection
by a number, so a connection closed from inside its own callback never frees the code
that is running.
"""

from __future__ import annotations

import atexit
import ctypes
import datetime
import itertools
import logging
import random
import threading
import time
import weakref
from collections import deque
from typing import (Any, Callable, Deque, Dict, Iterable, List, Optional, Sequence,
                    Tuple, Union)

from . import _registers as regs
from ._errors import Error, last_error, library_error
from ._library import (ComEvent, ComID, DataReceivedMainport, DataReceivedRS232, Int4, Int6,
                       ModuleDescription, RegisterImage, lib)

log = logging.getLogger("brivex")

CONNECTED, DISCONNECTED, SOCKET_ERROR = 1, 0, 2
# Poll answers kept for a consumer that falls behind; the oldest go first.
POLL_BACKLOG = 10000
# Reopening a lost link: the first try after 0.5 s, the delay doubling up to 30 s, each drawn
# from [delay/2, delay] so that hosts that lost a module together do not return in step; a
# link that stayed up a minute starts the next loss from the first delay again.
FIRST_DELAY, MAX_DELAY, HEALTHY_AFTER = 0.5, 30.0, 60.0

Values = Dict[str, Any]
# What a request is made of: mark it, take its answer from an image, undo a partial mark,
# and the names of what it waits for.
Request = Tuple[Callable[[], None], Callable[[RegisterImage, Dict[str, Any]], bool],
                Optional[Callable[[], None]], List[str]]

# Live connections by the number handed to the library as the callbacks' context. Weak,
# so that a connection the script forgot to close is closed when it is collected.
_live: Dict[int, "weakref.ref[Any]"] = {}
_numbers = itertools.count(1)
# Opens under way on any thread: the exit handler waits for them, since a connection that
# an open gives after the handler ran would call back into an interpreter that is gone.
_opening = 0
_opening_done = threading.Condition()
_local = threading.local()


def _find(user: Optional[int]) -> Any:
    _keep_thread_state()
    ref = _live.get(user or 0)
    return ref() if ref is not None else None


def _keep_thread_state() -> None:
    # ctypes gives a thread Python did not start a new thread state for every callback and
    # drops it on return; on the library's event thread that costs more than the whole C
    # exchange. One extra PyGILState_Ensure, never released, keeps the thread's state for
    # the life of the process (connections are closed at exit, before the interpreter goes).
    if not getattr(_local, "kept", False):
        ctypes.pythonapi.PyGILState_Ensure()
        _local.kept = True


@atexit.register
def _close_all() -> None:
    # No callback may reach an interpreter that is shutting down. Opens still under way on
    # other (daemon) threads end first (bounded: the opening test waits 2 s at most).
    with _opening_done:
        _opening_done.wait_for(lambda: _opening == 0, timeout=10)
    for ref in list(_live.values()):
        connection = ref()
        if connection is not None:
            try:
                connection.close()
                # A reopening under way ends before the interpreter goes (bounded: the
                # opening test waits 2 s at most).
                supervisor = getattr(connection, "_supervisor", None)
                if supervisor is not None:
                    supervisor.join(timeout=connection.timeout + 3)
            except BaseException:
                pass


def _report(where: str) -> None:
    # An exception must never unwind into the C library: it is logged and dropped here.
    log.exception("brivex: exception in %s (ignored; the callback returned normally)", where)


@DataReceivedMainport
def _on_main_data(user: Optional[int], registers: Any, cid: Any) -> None:
    try:
        connection = _find(user)
        if connection is not None:
            connection._on_data(registers.contents)
    except BaseException:
        _report("the data callback")


@DataReceivedRS232
def _on_serial_data(user: Optional[int], count: int, cid: Any) -> None:
    try:
        connection = _find(user)
        if connection is not None:
            connection._on_data(count, cid)
    except BaseException:
        _report("the RS-232 data callback")


@ComEvent
def _on_com_event(user: Optional[int], state: int, cid: Any) -> None:
    try:
        connection = _find(user)
        if connection is not None:
            connection._on_event(state)
    except BaseException:
        _report("the connection event callback")


def parse_address(address: str) -> Any:
    parts = address.split(".") if isinstance(address, str) else []
    if len(parts) != 4 or not all(p.strip().lstrip("-").isdigit() for p in parts):
        raise Error("%r is not a dotted IPv4 address like 192.168.16.101" % (address,))
    # Numbers out of 0..255 go to the library as they are: it refuses them with its text.
    return Int4(*(max(-2**31, min(2**31 - 1, int(p))) for p in parts))


def as_bytes(value: Any, what: str) -> bytes:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise Error("%s takes bytes, not %s" % (what, type(value).__name__))


def _int32(value: Any, what: str) -> int:
    # ctypes would cut a larger number silently, or raise its own error for a non-number.
    if isinstance(value, bool) or not isinstance(value, int) or not -2**31 <= value < 2**31:
        raise Error("%s must be a whole number (32 bits), not %r" % (what, value))
    return value


def _check(accepted: Any, context: str = "") -> None:
    if not accepted:
        raise library_error(context)


class PollReply(tuple):
    """One answer of :meth:`Module.poll`: the pair ``(stamp, values)`` (``stamp`` from
    time.monotonic()), with the wall-clock time of its arrival as ``time`` (seconds since
    the epoch, as time.time()) and ``datetime`` (local, with its offset)."""

    def __new__(cls, stamp: float, values: Values, wall: float) -> "PollReply":
        reply = super().__new__(cls, (stamp, values))
        reply.time = wall
        return reply

    @property
    def stamp(self) -> float:
        return self[0]

    @property
    def values(self) -> Values:
        return self[1]

    @property
    def datetime(self) -> datetime.datetime:
        return datetime.datetime.fromtimestamp(self.time).astimezone()


class _Backoff:
    def __init__(self) -> None:
        self.step = 0

    def next(self) -> float:
        bound = min(MAX_DELAY, FIRST_DELAY * 2 ** self.step)
        if bound < MAX_DELAY:
            self.step += 1
        return random.uniform(bound / 2, bound)

    def reset(self) -> None:
        self.step = 0


class _Collector:
    """Gathers, over one or more data callbacks, what one request asked for. An answer cut
    over several read events comes in parts; the library clears the marks between them."""

    def __init__(self, take: Callable[[RegisterImage, Dict[str, Any]], bool],
                 notify: Callable[[], None], expected: Sequence[str] = ()) -> None:
        self.take = take
        self.expected = expected
        self.notify = notify
        self.found: Dict[str, Any] = {}
        self.done = False
        self.failure: Optional[Error] = None


class _Poller:
    def __init__(self, refs: List[regs.Ref], notify: Callable[[], None],
                 period_ms: int) -> None:
        self.refs = refs
        self.period_ms = period_ms
        # How long to wait for one answer: two periods and the request time-out.
        self.patience = 2 * max(0, period_ms) / 1000
        self.notify = notify
        self.partial: Values = {}
        # Replies, and with reconnect the events (dicts) between them, in order.
        self.items: Deque[Any] = deque(maxlen=POLL_BACKLOG)
        self.failure: Optional[Error] = None
        self.on_event: Optional[Callable[[Dict[str, Any]], None]] = None
        self.gap_since: Optional[float] = None  # monotonic start of the gap under way


class _Link:
    """What a main-port and an RS-232 connection share: the handle, the state, the wait
    for "connected", and the close."""

    kind = ""
    port = 0

    def __init__(self, address: str, timeout: float,
                 on_event: Optional[Callable[[int], None]]) -> None:
        self.address = address
        self.timeout = timeout
        self._user_on_event = on_event
        self._ip = parse_address(address)
        self._id = ComID()
        self._lock = threading.Lock()
        self._state_changed = threading.Condition(self._lock)
        self._state = -1
        self._lost = False
        self._closed = False
        self._number = next(_numbers)
        # With reconnect (main port only): a lost link is "down" until reopened.
        self._reconnect = False
        self._down = False
        self._reopening = False  # Com_Event then reports the handle being opened
        self._reopen_state = -1

    def _open(self, opener: Any, data_callback: Any) -> None:
        global _opening
        # Registered before the open: Com_Event may come before the open returns.
        _live[self._number] = weakref.ref(self)
        user = ctypes.c_void_p(self._number)
        with _opening_done:
            _opening += 1
        try:
            opened = opener(self._ip, data_callback, user, _on_com_event, user,
                            ctypes.byref(self._id))
        finally:
            with _opening_done:
                _opening -= 1
                _opening_done.notify_all()
        if not opened:
            _live.pop(self._number, None)
            self._closed = True
            raise library_error()
        with self._lock:
            closed_meanwhile = self._closed
        if closed_meanwhile:
            # Closed (at exit, say) before the handle existed: what the open gave goes too.
            lib._Brivex_CloseConnection(ctypes.byref(self._id))
            _live.pop(self._number, None)
            raise Error("the connection to %s was closed while it opened" % self.address)
        with self._lock:
            settled = self._state_changed.wait_for(
                lambda: self._state in (CONNECTED, DISCONNECTED, SOCKET_ERROR), self.timeout)
            state = self._state
        if state == CONNECTED:
            return
        self.close()
        if not settled:
            raise Error("no TCP connection to %s:%s within %d ms"
                        % (self.address, self.port, self.timeout * 1000))
        text = "TCP connection to %s:%s failed" % (self.address, self.port)
        reason = last_error()
        raise Error(text + (": " + reason if reason != "No Error" else ""))

    @property
    def state(self) -> int:
        """The library's state code: 0 closed, 1 opened, 2 error, 3 opening, 4 closing."""
        return int(lib._Brivex_GetStateCommunication(self._id)) if not self._closed else 0

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Closes the connection; no callback of it runs once this returns. Allowed from
        inside one of the connection's own callbacks."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._state_changed.notify_all()
        lib._Brivex_CloseConnection(ctypes.byref(self._id))
        _live.pop(self._number, None)
        self._wake_all(Error("the connection to %s is closed" % self.address))

    def _wake_all(self, failure: Error) -> None:
        pass

    def _link_down(self, state: int) -> None:
        pass

    def _on_event(self, state: int) -> None:
        went_down = False
        with self._lock:
            if self._reopening:
                self._reopen_state = state
            else:
                if self._state == CONNECTED and state != CONNECTED and not self._closed:
                    if self._reconnect:
                        self._down = went_down = True
                    else:
                        self._lost = True
                self._state = state
            self._state_changed.notify_all()
            lost = self._lost
        if went_down:
            self._link_down(state)
        if lost:
            self._wake_all(Error("connection to %s lost" % self.address))
        if self._user_on_event is not None:
            try:
                self._user_on_event(state)
            except BaseException:
                _report("the on_event function")

    def _ensure_open(self) -> None:
        if self._closed:
            raise Error("the connection to %s is closed" % self.address)
        if self._lost:
            raise Error("connection to %s lost" % self.address)

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except BaseException:
            pass

    def __repr__(self) -> str:
        return "<brivex %s %s%s>" % (self.kind, self.address, " closed" if self._closed else "")


class Module(_Link):
    """A connection to a module's main port. Open it with :func:`brivex.connect`."""

    kind = "module"
    port = 8010

    def __init__(self, address: str, timeout: float = 5.0, *,
                 on_event: Optional[Callable[[int], None]] = None,
                 on_data: Optional[Callable[[RegisterImage], None]] = None,
                 reconnect: bool = False) -> None:
        super().__init__(address, timeout, on_event)
        self._user_on_data = on_data
        self._collectors: List[_Collector] = []
        self._poller: Optional[_Poller] = None
        self._exchange_lock = threading.Lock()
        self._stop = threading.Event()
        self._backoff = _Backoff()
        self._supervisor: Optional[threading.Thread] = None
        self._open(lib._Brivex_OpenConnection_MAINPORT, _on_main_data)
        self._reconnect = bool(reconnect)
        self._up_since = time.monotonic()
        self._error_at_open = last_error()

    @property
    def reconnect(self) -> bool:
        """Whether the connection reopens by itself after a loss."""
        return self._reconnect

    def close(self) -> None:
        self._stop.set()
        super().close()

    # Reconnecting -------------------------------------------------------------------

    def _link_down(self, state: int) -> None:
        # On the event thread: record, fail what was pending, and leave the reopening to a
        # thread of ours (the library refuses opens inside its callbacks).
        reason = "socket error" if state == SOCKET_ERROR else "connection closed"
        text = last_error()
        if text not in (self._error_at_open, "No Error"):
            reason += ": " + text
        if time.monotonic() - self._up_since >= HEALTHY_AFTER:
            self._backoff.reset()
        self._fail_pending(Error("connection to %s lost while the request was pending; it was "
                                 "not sent again" % self.address))
        self._poll_event("lost", reason=reason)
        self._supervisor = threading.Thread(target=self._supervise, daemon=True,
                                            name="brivex reconnect " + self.address)
        self._supervisor.start()

    def _supervise(self) -> None:
        # The lost handle goes at once, so that it neither polls nor logs meanwhile.
        lib._Brivex_CloseConnection(ctypes.byref(self._id))
        tries = 0
        while not self._stop.wait(self._backoff.next()):
            tries += 1
            new_id = ComID()
            with self._lock:
                if self._closed:
                    return
                self._reopening, self._reopen_state = True, -1
            user = ctypes.c_void_p(self._number)
            opened = lib._Brivex_OpenConnection_MAINPORT(self._ip, _on_main_data, user,
                                                         _on_com_event, user,
                                                         ctypes.byref(new_id))
            with self._lock:
                if opened:
                    self._state_changed.wait_for(
                        lambda: self._closed or self._reopen_state in (
                            CONNECTED, DISCONNECTED, SOCKET_ERROR), self.timeout)
                up = bool(opened) and self._reopen_state == CONNECTED and not self._closed
                if up:
                    self._reopening = False
                    self._id = new_id
                    self._state, self._down = CONNECTED, False
                    self._up_since = time.monotonic()
                    poller = self._poller
                    self._state_changed.notify_all()
            if not up:
                # Still "reopening" until the failed handle is gone: its late events must
                # not read as the connection's.
                if new_id.value:
                    lib._Brivex_CloseConnection(ctypes.byref(new_id))
                with self._lock:
                    self._reopening = False
                continue
            self._error_at_open = last_error()
            self._poll_event("back", tries=tries)
            if poller is not None:
                try:
                    self._apply_poll(poller)
                except Error as failure:
                    with self._lock:
                        poller.failure = failure
                    poller.notify()
            return

    def _poll_event(self, kind: str, **fields: Any) -> None:
        with self._lock:
            poller = self._poller
            if poller is None or not self._event_locked(poller, kind, **fields):
                return
        poller.notify()

    def _event_locked(self, poller: _Poller, kind: str, tries: int = 0,
                      reason: str = "", since: Optional[float] = None) -> bool:
        now = time.monotonic()
        if kind == "lost":
            if poller.gap_since is None:
                poller.gap_since = now if since is None else since
            event = {"event": "lost", "reason": reason}
        elif poller.gap_since is not None:
            event = {"event": "back", "gap": now - poller.gap_since, "tries": tries}
            poller.gap_since = None
        else:
            return False
        event["time"] = time.time()
        poller.items.append(event)
        return True

    def _poll_silent(self, poller: _Poller, waited: float) -> None:
        # Replies missing for long on a link still up: a gap, reported once.
        with self._lock:
            if poller.gap_since is not None or self._down:
                return
            self._event_locked(poller, "lost", since=time.monotonic() - waited,
                               reason="no reply for %d ms" % (waited * 1000))

    def _await_link(self) -> None:
        """With reconnect, waits up to the time-out for a link that is down to be back."""
        if not self._reconnect:
            return
        with self._lock:
            up = self._state_changed.wait_for(lambda: self._closed or not self._down,
                                              self.timeout)
        self._ensure_open()
        if not up:
            raise Error("no connection to %s within %d ms (the link was lost; reconnecting)"
                        % (self.address, self.timeout * 1000))

    # The event thread ---------------------------------------------------------------

    def _on_data(self, image: RegisterImage) -> None:
        stamp, wall = time.monotonic(), time.time()
        ready: List[Callable[[], None]] = []
        with self._lock:
            for collector in self._collectors:
                if not collector.done and collector.take(image, collector.found):
                    collector.done = True
                    ready.append(collector.notify)
            poller = self._poller
            if poller is not None:
                for ref in poller.refs:
                    if ref.received(image):
                        poller.partial[ref.key] = ref.value(image)
                if len(poller.partial) == len(poller.refs):
                    if poller.gap_since is not None and not self._down:
                        self._event_locked(poller, "back")  # the same link answers again
                    poller.items.append(PollReply(stamp, {r.key: poller.partial[r.key]
                                                          for r in poller.refs}, wall))
                    poller.partial = {}
                    ready.append(poller.notify)
        for notify in ready:
            notify()
        if self._user_on_data is not None:
            try:
                # A copy: the library's image is valid only during this call.
                self._user_on_data(RegisterImage.from_buffer_copy(image))
            except BaseException:
                _report("the on_data function")

    def _fail_collectors_locked(self, failure: Error) -> List[Callable[[], None]]:
        # Under self._lock: ends every request still waiting; returns whom to wake.
        waiting: List[Callable[[], None]] = []
        for collector in self._collectors:
            if not collector.done:
                collector.failure = failure
                collector.done = True
                waiting.append(collector.notify)
        return waiting

    def _fail_pending(self, failure: Error) -> None:
        with self._lock:
            waiting = self._fail_collectors_locked(failure)
        for notify in waiting:
            notify()

    def _wake_all(self, failure: Error) -> None:
        with self._lock:
            waiting = self._fail_collectors_locked(failure)
            if self._poller is not None:
                self._poller.failure = failure
                waiting.append(self._poller.notify)
        for notify in waiting:
            notify()

    # Requests -----------------------------------------------------------------------

    def _begin(self, request: "Request", notify: Callable[[], None]) -> _Collector:
        """Marks a request, sends it, and returns the collector that its answer fills."""
        mark, take, undo, expected = request
        self._ensure_open()
        collector = _Collector(take, notify, expected)
        with self._lock:
            self._collectors.append(collector)
        try:
            mark()
            _check(lib._Brivex_SendData_MAINPORT(self._id))
        except BaseException:
            self._end(collector)
            if undo is not None:
                undo()
            raise
        return collector

    def _end(self, collector: _Collector) -> None:
        with self._lock:
            if collector in self._collectors:
                self._collectors.remove(collector)

    def _finish(self, collector: _Collector) -> Dict[str, Any]:
        if collector.failure is not None:
            raise collector.failure
        return collector.found

    def _timeout_error(self, missing: Sequence[str] = ()) -> Error:
        text = "no reply from %s within %d ms" % (self.address, self.timeout * 1000)
        if missing:
            text += " (missing: %s)" % ", ".join(missing)
        return Error(text)

    def _missing(self, collector: _Collector) -> List[str]:
        with self._lock:
            return [key for key in collector.expected if key not in collector.found]

    def _exchange(self, request: "Request") -> Dict[str, Any]:
        with self._exchange_lock:
            self._await_link()
            answered = threading.Event()
            collector = self._begin(request, answered.set)
            try:
                if not answered.wait(self.timeout):
                    raise self._timeout_error(self._missing(collector))
            finally:
                self._end(collector)
            return self._finish(collector)

    # Each request: (mark, take, undo, expected). `take` runs on the event thread: it copies
    # values out of the image into `found` and says whether everything asked has come.

    def _read_request(self, names: Sequence[str]) -> "Request":
        refs = regs.parse_names(names)
        if not refs:
            raise Error("nothing to read: name at least one register")

        def mark() -> None:
            for ref in refs:
                _check(ref.mark(lib, self._id))

        def take(image: RegisterImage, found: Dict[str, Any]) -> bool:
            for ref in refs:
                if ref.key not in found and ref.received(image):
                    found[ref.key] = ref.value(image)
            return len(found) == len(refs)

        def undo() -> None:
            lib._Brivex_ResetAllRegisterRead(self._id)

        return mark, take, undo, [ref.key for ref in refs]

    def _write_request(self, values: Dict[str, Any]) -> "Request":
        items = regs.parse_writes(values)

        def mark() -> None:
            for item in items:
                _check(item.mark(lib, self._id))

        def take(image: RegisterImage, found: Dict[str, Any]) -> bool:
            for item in items:
                if item.confirmed(image):
                    found[item.name] = True
            return len(found) == len(items)

        return mark, take, None, [item.name for item in items]

    def _command_request(self, name: str) -> "Request":
        register = regs.command_register(name)
        sent = register + "Sent"

        def mark() -> None:
            _check(getattr(lib, "_Brivex_Write_" + register)(self._id))

        def take(image: RegisterImage, found: Dict[str, Any]) -> bool:
            return bool(getattr(image, sent))

        return mark, take, None, [register]

    def _i2c_request(self, address: int, write: bytes, read: int,
                     ask_id: int) -> "Request":
        for value, what, top in ((address, "address", 127), (read, "read", 179)):
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= top:
                raise Error("i2c: %s must be a whole number 0 to %d, not %r" % (what, top, value))
        data = as_bytes(write, "i2c: write")
        if len(data) > 255:
            raise Error("i2c: at most 255 bytes to write, not %d" % len(data))
        _int32(ask_id, "i2c: ask_id")
        # The module's transaction: device address, w, the w bytes, r.
        request = bytes([address, len(data)]) + data + bytes([read])
        buffer = (ctypes.c_uint8 * len(request)).from_buffer_copy(request)

        def mark() -> None:
            _check(lib._Brivex_ReadWriteI2C(buffer, len(request), False, ask_id, self._id))

        def take(image: RegisterImage, found: Dict[str, Any]) -> bool:
            if not image.I2CReceived or image.I2CAskID != ask_id:
                return False
            length = max(0, min(image.I2CLength, len(image.I2CData)))
            answer = bytes(image.I2CData[:length])
            found["status"] = answer[0] if answer else None
            found["data"] = answer[1:]
            return True

        return mark, take, None, ["I2C answer %d" % ask_id]

    def _scan_request(self) -> "Request":
        def mark() -> None:
            _check(lib._Brivex_ScanI2C(self._id))

        def take(image: RegisterImage, found: Dict[str, Any]) -> bool:
            if not image.ScanReceived:
                return False
            length = max(0, min(image.ScanLength, len(image.ScanData)))
            found["devices"] = list(image.ScanData[:length])
            return True

        return mark, take, None, ["I2C scan answer"]

    # The public calls ---------------------------------------------------------------

    def read(self, *registers: str) -> Values:
        """Reads registers in one exchange and returns ``{name: value}`` in the order asked,
        with the names and value forms of ``brivex read --json``."""
        return dict(self._exchange(self._read_request(registers)))

    def write(self, **values: Any) -> None:
        """Writes registers in one exchange and returns once the module confirmed them:
        ``write(OUTPUTS=[0, 9], TCPTIMEOUT=40)``. Values take the forms :meth:`read` gives;
        ``WARNINGS=[]`` resets the warnings."""
        self._exchange(self._write_request(values))

    def command(self, name: str) -> None:
        """Runs a module command: ``"reset"``, ``"save-user"``, ``"restore-user"``,
        ``"restore-factory"``, ``"save-factory"`` (or the register's name, e.g.
        ``"SAVEUSERPARAMETERS"``)."""
        self._exchange(self._command_request(name))

    def i2c(self, address: int, write: bytes = b"", read: int = 0,
            ask_id: int = 0) -> Tuple[Optional[int], bytes]:
        """One transaction on the module's I2C bus: writes ``write`` to the 7-bit device
        ``address``, then reads ``read`` bytes. Returns ``(status, data)``: status 0 ok, 1
        no device or refused, 2 malformed."""
        found = self._exchange(self._i2c_request(address, write, read, ask_id))
        return found["status"], found["data"]

    def i2c_scan(self) -> List[int]:
        """The addresses of the devices present on the module's I2C bus."""
        return list(self._exchange(self._scan_request())["devices"])

    # Polling --------------------------------------------------------------------------

    def _start_poll(self, registers: Union[str, Iterable[str]], period_ms: int,
                    notify: Callable[[], None]) -> _Poller:
        self._ensure_open()
        self._await_link()
        _int32(period_ms, "period_ms")
        names = [registers] if isinstance(registers, str) else list(registers)
        refs = regs.parse_names(names)
        for ref in refs:
            if ref.register not in regs.REPETITIVE:
                raise Error("%s cannot be polled; the module polls %s"
                            % (ref.key, ", ".join(regs.REPETITIVE)))
        if not refs:
            raise Error("nothing to poll: name at least one register")
        poller = _Poller(refs, notify, period_ms)
        with self._lock:
            if self._poller is not None:
                raise Error("%s is already polled; one poll at a time per connection"
                            % self.address)
            self._poller = poller
        try:
            self._apply_poll(poller)
        except BaseException:
            self._stop_poll(poller)
            raise
        return poller

    def _apply_poll(self, poller: _Poller) -> None:
        # Also after a reopen: the new handle knows nothing of the old one's polling.
        _check(lib._Brivex_RepetitiveAskReset(self._id))
        for ref in poller.refs:
            _check(ref.mark(lib, self._id, repetitive=True))
        _check(lib._Brivex_RepetitiveAskSetTime(poller.period_ms, self._id))
        _check(lib._Brivex_RepetitiveAskStart(self._id))

    def _stop_poll(self, poller: _Poller) -> None:
        with self._lock:
            if self._poller is not poller:
                return
            self._poller = None
            closed = self._closed
        if not closed:
            # Reset suspends the repetitive sender at once and empties the repetitive set.
            lib._Brivex_RepetitiveAskStop(self._id)
            lib._Brivex_RepetitiveAskReset(self._id)

    def _next_polled(self, poller: _Poller) -> Optional[Tuple[float, Values]]:
        # Called with the arrival signal cleared first, so a later answer sets it again.
        while True:
            with self._lock:
                if not poller.items:
                    if poller.failure is not None:
                        raise poller.failure
                    return None
                item = poller.items.popleft()
            if not isinstance(item, dict):
                return item
            # An event: the hook runs here, on the thread that iterates.
            if poller.on_event is not None:
                poller.on_event(item)

    def poll(self, registers: Union[str, Iterable[str]], period_ms: int = 100,
             count: Optional[int] = None, *,
             on_event: Optional[Callable[[Dict[str, Any]], None]] = None) -> "Poll":
        """Has the module poll ``registers`` (VOLTAGE, WARNINGS, INPUTS, INPUTVOLTAGEVALUE...)
        every ``period_ms`` and yields ``(timestamp, values)`` per answer, the timestamp from
        time.monotonic() when the answer arrived (a :class:`PollReply`, whose ``time`` is
        the wall-clock time). Polling stops after ``count`` answers, or as soon as the loop
        is left (break, return, exception), or at ``close()``.

        On a connection opened with ``reconnect=True`` the loop survives lost links and
        quiet spells; ``on_event(event)``, called on the iterating thread, then sees
        ``{"event": "lost", "reason": ..., "time": ...}`` and ``{"event": "back", "gap":
        seconds, "tries": reopenings, "time": ...}`` (``time`` as time.time())."""
        return Poll(self, registers, period_ms, count, on_event)


class Poll:
    """The iterator of :meth:`Module.poll`; also a context manager."""

    def __init__(self, module: Module, registers: Union[str, Iterable[str]], period_ms: int,
                 count: Optional[int],
                 on_event: Optional[Callable[[Dict[str, Any]], None]] = None) -> None:
        self._module = module
        self._count = count
        self._given = 0
        self._arrived = threading.Event()
        self._poller: Optional[_Poller] = None
        self._poller = module._start_poll(registers, period_ms, self._arrived.set)
        self._poller.on_event = on_event

    def __iter__(self) -> "Poll":
        return self

    def __next__(self) -> Tuple[float, Values]:
        poller = self._poller
        if poller is None or (self._count is not None and self._given >= self._count):
            self.close()
            raise StopIteration
        try:
            while True:
                self._arrived.clear()
                item = self._module._next_polled(poller)
                if item is not None:
                    self._given += 1
                    return item
                patience = self._module.timeout + poller.patience
                if not self._arrived.wait(patience):
                    if self._module.reconnect:
                        self._module._poll_silent(poller, patience)
                        continue
                    raise self._module._timeout_error([r.key for r in poller.refs])
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        """Stops the polling; the connection stays open."""
        poller, self._poller = self._poller, None
        if poller is not None:
            self._module._stop_poll(poller)

    def __enter__(self) -> "Poll":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        # A loop left by break drops the iterator: polling stops here, at once.
        try:
            self.close()
        except BaseException:
            pass


def connect(address: str, timeout: float = 5.0, *,
            on_event: Optional[Callable[[int], None]] = None,
            on_data: Optional[Callable[[RegisterImage], None]] = None,
            reconnect: bool = False) -> Module:
    """Opens a connection to the module's main port and waits until it is connected, at
    most ``timeout`` seconds (also the time-out of every later request). Use it with
    ``with``: leaving the block closes the connection.

    With ``reconnect=True`` a lost link is reopened by a thread of the package (first try
    after 0.5 s, the delay doubling up to 30 s), polling starts again on it, ``read``,
    ``write`` and the others wait up to ``timeout`` for the link before they raise, and a
    request that was pending at the loss raises and is never sent again. The first open
    must succeed: a module never reached raises at once.

    ``on_event(state)`` and ``on_data(image)`` are optional and run on the library's event
    thread: keep them short, never block in them. ``image`` is a copy, yours to keep.
    An exception they raise is logged (logger "brivex") and goes no further."""
    return Module(address, timeout, on_event=on_event, on_data=on_data, reconnect=reconnect)


def scan(max_modules: int = 32) -> List[Dict[str, Any]]:
    """Finds the modules on the local network by UDP broadcast. Returns one dict per module:
    ``address``, ``mac``, ``type``, ``model``, ``version`` ("2.5"), ``name``."""
    if isinstance(max_modules, bool) or not isinstance(max_modules, int) or max_modules < 1:
        raise Error("max_modules must be a whole number of at least 1, not %r" % (max_modules,))
    table = (ModuleDescription * max_modules)()
    found = lib._Brivex_ScanNetwork(table, max_modules)
    modules = []
    for record in table[: max(0, min(found, max_modules))]:
        modules.append({
            "address": "%d.%d.%d.%d" % tuple(record.SenderAddress),
            "mac": ":".join("%02x" % (b & 0xFF) for b in record.EthernetMac),
            "type": record.Type,
            "model": record.Model,
            "version": "%d.%d" % (record.VersionMajor, record.VersionMinor),
            "name": regs.description_name(record),
        })
    return modules


def _mac(mac: str) -> Any:
    parts = mac.replace("-", ":").split(":") if isinstance(mac, str) else []
    try:
        if len(parts) == 6 and all(len(p) == 2 for p in parts):
            return Int6(*(int(p, 16) for p in parts))
    except ValueError:
        pass
    raise Error("%r is not a MAC address like 00:50:c2:12:34:56" % (mac,))


def set_ip(mac: str, address: str, mask: str = "255.255.255.0") -> None:
    """Gives the module with this MAC address a new IP address and subnet mask (over UDP,
    after checking by ping that the new address is free)."""
    _check(lib._Brivex_ChangeIPAddress(_mac(mac), parse_address(address), parse_address(mask)))


def version() -> str:
    """The library's version text."""
    capacity = 256
    buffer = ctypes.create_string_buffer(capacity)
    length = ctypes.c_int32(capacity)
    lib._Brivex_VersionDLL(buffer, ctypes.byref(length))
    return buffer.raw[: max(0, min(length.value, capacity))].decode("latin-1")
