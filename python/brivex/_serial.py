"""The RS-232 bridge of a module: raw bytes both ways."""

from __future__ import annotations

import ctypes
import time
from typing import Any, Callable, Optional

from ._connection import _check, _Link, _on_serial_data, as_bytes
from ._errors import Error
from ._library import lib

# The library hands over at most one reading at a time; this bounds the copy.
_CHUNK = 65536


class Serial(_Link):
    """A byte stream over the module's RS-232 bridge (TCP 8000). Open it with
    :func:`brivex.rs232`."""

    kind = "rs232"
    port = 8000

    def __init__(self, address: str, timeout: float = 5.0, *,
                 on_event: Optional[Callable[[int], None]] = None) -> None:
        super().__init__(address, timeout, on_event)
        self._buffer = bytearray()
        self._chunk = (ctypes.c_uint8 * _CHUNK)()
        self._length = ctypes.c_int32()
        self._open(lib._Brivex_OpenConnection_RS232, _on_serial_data)

    def _on_data(self, count: int, cid: Any) -> None:
        # The bytes of this reading are there only until the next one: fetch them now.
        self._length.value = _CHUNK
        if not lib._Brivex_GetData_RS232(self._chunk, ctypes.byref(self._length), cid):
            return
        length = max(0, min(self._length.value, _CHUNK))
        with self._lock:
            self._buffer += bytes(self._chunk[:length]) if length else b""
            self._state_changed.notify_all()

    def write(self, data: bytes) -> int:
        """Sends the bytes at once; returns their number."""
        self._ensure_open()
        payload = as_bytes(data, "write")
        buffer = (ctypes.c_uint8 * max(1, len(payload))).from_buffer_copy(payload or b"\0")
        _check(lib._Brivex_SendData_RS232(buffer, len(payload), self._id))
        return len(payload)

    def read(self, size: int = -1, timeout: Optional[float] = None) -> bytes:
        """Returns the bytes received so far, waiting up to ``timeout`` seconds (default: the
        connection's time-out) for the first one, or, with ``size`` given, until ``size``
        bytes are there. Returns fewer on time-out (b"" if none); raises :class:`Error` once
        the connection is lost and nothing is left to read."""
        wait = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + wait
        with self._lock:
            while len(self._buffer) < (1 if size < 0 else size):
                left = deadline - time.monotonic()
                if self._closed or self._lost or left <= 0:
                    break
                self._state_changed.wait(left)
            take = len(self._buffer) if size < 0 else min(size, len(self._buffer))
            data = bytes(self._buffer[:take])
            del self._buffer[:take]
            failed = not data and (self._closed or self._lost)
        if failed:
            self._ensure_open()
            raise Error("the connection to %s is closed" % self.address)
        return data


def rs232(address: str, timeout: float = 5.0, *,
          on_event: Optional[Callable[[int], None]] = None) -> Serial:
    """Opens the module's RS-232 bridge and waits until it is connected; use it with
    ``with``."""
    return Serial(address, timeout, on_event=on_event)
