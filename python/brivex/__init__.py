"""brivex: the Brivex_DLLInterface library from Python.

Pure Python over the C library (ctypes, standard library only)::

    import brivex
    with brivex.connect("192.168.16.101") as m:
        print(m.read("TYPE", "INPUTS"))
        m.write(OUTPUTS=[0, 9])

The C library is looked for in $BRIVEX_LIBRARY, then next to the package, then on the
system's library path. Every failure raises :class:`brivex.Error`.
"""

from ._errors import Error, last_error
from ._library import ModuleDescription, RegisterImage
from ._library import path as library_path
from ._connection import Module, Poll, PollReply, connect, scan, set_ip, version
from ._serial import Serial, rs232
from ._asyncio import AsyncModule, AsyncPoll, aconnect
from ._registers import COMMANDS, REGISTERS, REPETITIVE, WRITABLE, name_bytes, name_text

__version__ = "2.0.0"

__all__ = [
    "AsyncModule",
    "AsyncPoll",
    "COMMANDS",
    "Error",
    "Module",
    "ModuleDescription",
    "Poll",
    "PollReply",
    "REGISTERS",
    "REPETITIVE",
    "RegisterImage",
    "Serial",
    "WRITABLE",
    "aconnect",
    "connect",
    "last_error",
    "library_path",
    "name_bytes",
    "name_text",
    "rs232",
    "scan",
    "set_ip",
    "version",
]
