"""The package's one exception, and the library's last-error text."""

from __future__ import annotations

import ctypes
from typing import Optional


class Error(Exception):
    """Every failure of the package. ``library_text`` is the library's last-error text when
    the library refused the call (its message, a tab, then the function's name in
    parentheses), and None when the package itself found the fault."""

    def __init__(self, message: str, library_text: Optional[str] = None) -> None:
        super().__init__(message)
        self.library_text = library_text


def last_error() -> str:
    """The library's text of its most recent failure ("No Error" before any)."""
    from ._library import lib

    capacity = 4096
    buffer = ctypes.create_string_buffer(capacity)
    length = ctypes.c_int32(capacity)
    lib._Brivex_GetLastError(buffer, ctypes.byref(length))
    return buffer.raw[: max(0, min(length.value, capacity))].decode("latin-1")


def library_error(context: str = "") -> Error:
    text = last_error()
    return Error(context + text if context else text, text)
