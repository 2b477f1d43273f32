"""The package's one exception, and the library's last-error text."""

from __future__ import annotations

import ctypes
import os
from typing import List, Optional, Tuple

LOG_FILE_NAME = "Error_Brivex_DLLInterface.log"
# Failures the library logs in two entries: its summary's start, and the routine whose
# entry just before it tells why.
_TWO_LEVEL = (("Initial Test failed\t", "MakeInitialTYPETest"),
              ("ChangeIPAddress Failed\t", "ChangeIPAddress"))
# Enough of the log's end for the entries of one failure, with other processes' between.
_LOG_TAIL_BYTES = 65536


class Error(Exception):
    """Every failure of the package. ``library_text`` is the library's last-error text when
    the library refused the call (its message, a tab, then the function's name in
    parentheses), and None when the package itself found the fault. ``reason`` is the inner
    reason the library logged just before a two-level failure (a failed opening test:
    "Address IP not found on the network\t(MakeInitialTYPETest)"), as ``brivex`` prints
    it, or None; ``str()`` shows it on a second line."""

    def __init__(self, message: str, library_text: Optional[str] = None,
                 reason: Optional[str] = None) -> None:
        super().__init__(message)
        self.library_text = library_text
        self.reason = reason

    def __str__(self) -> str:
        text = super().__str__()
        return text + "\n  logged just before: " + self.reason if self.reason else text


def last_error() -> str:
    """The library's text of its most recent failure ("No Error" before any)."""
    from ._library import lib

    capacity = 4096
    buffer = ctypes.create_string_buffer(capacity)
    length = ctypes.c_int32(capacity)
    lib._Brivex_GetLastError(buffer, ctypes.byref(length))
    return buffer.raw[: max(0, min(length.value, capacity))].decode("latin-1")


def _loaded_library() -> Optional[str]:
    """The library file the process mapped (the loader may have found it by name only)."""
    from ._library import LIBRARY_NAME, path

    if path and os.sep in path:
        return os.path.realpath(path)
    try:
        with open("/proc/self/maps", encoding="latin-1") as maps:
            for line in maps:
                fields = line.split(None, 5)
                if len(fields) == 6 and os.path.basename(fields[5].strip()) == LIBRARY_NAME:
                    return os.path.realpath(fields[5].strip())
    except OSError:
        pass
    return None


def _log_places() -> List[Tuple[str, bool]]:
    """The places of the library's rule (library/Globalfunctions/log_location.h), in its
    order, each with whether a writer makes it when missing."""
    places = []
    named = os.environ.get("BRIVEX_LOG_DIR")
    if named:
        places.append((named.rstrip("/") or "/", True))
    library = _loaded_library()
    installed = False
    if library:
        beside = os.path.dirname(library) or "/"
        real = os.path.realpath(beside)
        installed = real == "/usr" or real.startswith("/usr/")
        if not installed:
            places.append((beside, False))
    if installed and os.geteuid() == 0:
        places.append(("/var/log/brivex", True))
    state = os.environ.get("XDG_STATE_HOME", "")
    if not state.startswith("/"):
        home = os.environ.get("HOME")
        if not home:
            try:
                import pwd  # the user database, as the library asks it

                home = pwd.getpwuid(os.getuid()).pw_dir
            except (ImportError, KeyError):
                home = ""
        if not home:
            return places
        state = home.rstrip("/") + "/.local/state"
    places.append((state.rstrip("/") + "/brivex", True))
    return places


def _writable_directory(path: str) -> bool:
    return os.path.isdir(path) and os.access(path, os.W_OK | os.X_OK)


def _can_hold_log(directory: str, made_if_missing: bool) -> bool:
    """The library's one question of a place: can the log be written there?"""
    if _writable_directory(directory):
        log = os.path.join(directory, LOG_FILE_NAME)
        return not os.path.lexists(log) or os.access(log, os.W_OK)
    if not made_if_missing or os.path.lexists(directory):
        return False
    parent = directory
    while True:  # up to the nearest existing ancestor, where the directory would be made
        cut = parent.rfind("/")
        if cut < 0:
            return _writable_directory(".")
        parent = parent[:cut] or "/"
        if os.path.lexists(parent):
            return _writable_directory(parent)
        if parent == "/":
            return False


def log_path() -> Optional[str]:
    """Where the loaded library writes its log, by the library's own rule: the first of
    BRIVEX_LOG_DIR, the library file's directory (unless installed under /usr), for root
    /var/log/brivex (installed library only), the user's state directory
    ($XDG_STATE_HOME/brivex or ~/.local/state/brivex) where the log can be written; None
    when none can."""
    for directory, made_if_missing in _log_places():
        if _can_hold_log(directory, made_if_missing):
            return os.path.join(directory, LOG_FILE_NAME)
    return None


def _log_texts(path: str) -> List[str]:
    """The "message<TAB>(routine)" part of the log's last entries, oldest first."""
    try:
        with open(path, "rb") as log:
            log.seek(0, os.SEEK_END)
            log.seek(max(0, log.tell() - _LOG_TAIL_BYTES))
            content = log.read().decode("latin-1")
    except OSError:
        return []
    texts = []
    for line in content.splitlines():
        fields = line.rstrip(" \r").split("\t", 3)  # date, time, address, the rest
        if len(fields) == 4 and not line.startswith("Date\t"):
            texts.append(fields[3])
    return texts


def inner_reason(text: str) -> Optional[str]:
    """For a two-level failure's summary, the inner entry logged just before its latest
    occurrence; None otherwise or when the log does not show it."""
    routine = next((r for prefix, r in _TWO_LEVEL if text.startswith(prefix)), None)
    path = log_path() if routine else None
    if not path:
        return None
    texts = _log_texts(path)
    for i in range(len(texts) - 1, -1, -1):
        if texts[i] != text:
            continue
        # Other processes may have logged in between: look a few entries back.
        for j in range(i - 1, max(-1, i - 4), -1):
            if texts[j].endswith("\t(%s)" % routine):
                return texts[j]
        return None
    return None


def library_error(context: str = "") -> Error:
    text = last_error()
    return Error(context + text if context else text, text, inner_reason(text))
