"""The module's registers: names, their plain Python values, and what writes accept.

Values take the forms ``brivex read --json`` prints, so that a script and the tool agree:
flag registers as lists of the indices that are on, addresses as dotted text, the MAC as
``"00:50:c2:12:34:56"``, volts as the shortest decimal that gives back the same 32-bit
float, the module name as text (:func:`name_text`).
"""

from __future__ import annotations

import math
import re
import struct
from ctypes import addressof, string_at
from ctypes import c_int32 as ctypes_int32
from ctypes import c_uint8 as ctypes_uint8
from typing import Any, Callable, Dict, List, Mapping, Sequence, Tuple, Union

from ._errors import Error
from ._library import RegisterImage

ANALOG_INPUTS = 16
ANALOG = "INPUTVOLTAGEVALUE"

_float32 = struct.Struct("f")


def volts(value: float) -> Any:
    """A 32-bit float as the shortest decimal that reads back as the same float."""
    if not math.isfinite(value):
        return None  # JSON has no NaN or infinity; the tool prints null
    for digits in range(1, 10):
        text = "%.*g" % (digits, value)
        if _float32.unpack(_float32.pack(float(text)))[0] == value:
            return float(text)
    return value


def _flags(array: Any, count: int) -> List[int]:
    return [k for k in range(count) if array[k]]


def _dotted(array: Any) -> str:
    return "%d.%d.%d.%d" % (array[0], array[1], array[2], array[3])


def _mac(array: Any) -> str:
    return ":".join("%02x" % (array[k] & 0xFF) for k in range(6))


NAME_BYTES = 16


def name_text(raw: bytes) -> str:
    """A module name's bytes as the text that the tool and its JSON show: the bytes up to
    the trailing zeros; printable ASCII and valid UTF-8 characters as they are; every other
    byte (a stray or cut UTF-8 byte, a control character, the backslash) as ``\\xNN``.
    :func:`name_bytes` gives the bytes back."""
    raw = bytes(raw).rstrip(b"\0")
    out = []
    i = 0
    while i < len(raw):
        byte = raw[i]
        if 0x20 <= byte < 0x7F and byte != 0x5C:
            out.append(chr(byte))
            i += 1
            continue
        if byte >= 0xC2:
            length = 2 if byte < 0xE0 else 3 if byte < 0xF0 else 4
            try:
                char = raw[i:i + length].decode("utf-8")
            except UnicodeDecodeError:
                char = ""
            # One whole character, and not one of the controls U+0080 to U+009F.
            if len(char) == 1 and ord(char) >= 0xA0:
                out.append(char)
                i += length
                continue
        out.append("\\x%02x" % byte)
        i += 1
    return "".join(out)


_ESCAPE_OR_TEXT = re.compile(r"\\x([0-9a-fA-F]{2})|([^\\]+)|(\\)")


def name_bytes(text: Union[str, bytes]) -> bytes:
    """The 16 bytes a module name holds (zeros after it): a ``str`` in the form of
    :func:`name_text` (``\\xNN`` escapes, the rest as UTF-8), or the raw ``bytes``.
    Raises :class:`brivex.Error` for more than 16 bytes or a backslash without ``xNN``."""
    if isinstance(text, (bytes, bytearray)):
        raw = bytes(text)
    elif isinstance(text, str):
        parts = []
        for match in _ESCAPE_OR_TEXT.finditer(text):
            if match.group(3):
                raise Error("%r: a backslash starts an escape \\xNN (write \\x5c for a "
                            "backslash)" % (text,))
            if match.group(1):
                parts.append(bytes([int(match.group(1), 16)]))
            else:
                parts.append(match.group(2).encode("utf-8", "surrogateescape"))
        raw = b"".join(parts)
    else:
        raise Error("%r is not a module name (a str or bytes)" % (text,))
    if len(raw) > NAME_BYTES:
        raise Error("%r: a module name holds at most 16 bytes, not %d" % (text, len(raw)))
    return raw.ljust(NAME_BYTES, b"\0")


def description_name(record: Any) -> str:
    """The name in a scan's record, all 16 bytes (the field's own value stops at a zero)."""
    return name_text(string_at(addressof(record) + type(record).ModuleName.offset, NAME_BYTES))


def _name(array: Any) -> str:
    return name_text(bytes(array))


# name -> (Received mark, value from the image); the analog inputs are handled apart.
_READ: Dict[str, Tuple[str, Callable[[RegisterImage], Any]]] = {
    "TYPE": ("TYPEReceived", lambda r: {"type": r.Type, "model": r.Model}),
    "VERSION": ("VERSIONReceived", lambda r: {"major": r.VersionMajor, "minor": r.VersionMinor,
                                               "byte0": r.VersionByte0, "byte1": r.VersionByte1}),
    "VOLTAGE": ("VOLTAGEReceived", lambda r: volts(r.VOLTAGE)),
    "WARNINGS": ("WARNINGSReceived", lambda r: _flags(r.WARNINGS, 32)),
    "NBPOWERUP": ("NBPOWERUPReceived", lambda r: r.NBPOWERUP),
    "TIMEINSERVICE": ("TIMEINSERVICEReceived", lambda r: r.TIMEINSERVICE),
    "COMOPTIONS": ("COMOPTIONSReceived", lambda r: _flags(r.COMOPTIONS, 32)),
    "ETHERNETMAC": ("ETHERNETMACReceived", lambda r: _mac(r.ETHERNETMAC)),
    "IPADDRESS": ("IPADDRESSReceived", lambda r: _dotted(r.IPADDRESS)),
    "SUBNETMASK": ("SUBNETMASKReceived", lambda r: _dotted(r.SUBNETMASK)),
    "TCPTIMEOUT": ("TCPTIMEOUTReceived", lambda r: r.TCPTIMEOUT),
    "MODULENAME": ("MODULENAMEReceived", lambda r: _name(r.MODULENAME)),
    "RS232CONFIG": ("RS232CONFIGReceived", lambda r: r.RS232CONFIG),
    "I2CSPD": ("I2CSPDReceived", lambda r: r.I2CSPD),
    "TCPCONNECTIONSOPENED": ("TCPCONNECTIONSOPENEDReceived", lambda r: r.TCPCONNECTIONSOPENED),
    "ANALOGINPUTSTHRESHOLD": ("ANALOGINPUTSTHRESHOLDReceived",
                              lambda r: volts(r.ANALOGINPUTSTHRESHOLD)),
    "OUTPUTS": ("OUTPUTSReceived", lambda r: _flags(r.OUTPUTS, 16)),
    "INPUTS": ("INPUTSReceived", lambda r: _flags(r.INPUTS, 16)),
}

# Every readable register in register-map order (the analog inputs last, one by one).
REGISTERS: Tuple[str, ...] = tuple(_READ) + tuple(
    "%s[%d]" % (ANALOG, k) for k in range(ANALOG_INPUTS))
# The registers the module can poll repetitively.
REPETITIVE = ("VOLTAGE", "WARNINGS", "INPUTS", ANALOG)


class Ref:
    """One readable register: its name as a key, and how to take it from an image."""

    __slots__ = ("key", "register", "input")

    def __init__(self, register: str, input_number: int = -1) -> None:
        self.register = register
        self.input = input_number
        self.key = register if input_number < 0 else "%s[%d]" % (ANALOG, input_number)

    def received(self, image: RegisterImage) -> bool:
        if self.input >= 0:
            return bool(image.INPUTVOLTAGEVALUEReceived[self.input])
        return bool(getattr(image, _READ[self.register][0]))

    def value(self, image: RegisterImage) -> Any:
        if self.input >= 0:
            return volts(image.INPUTVOLTAGEVALUE[self.input])
        return _READ[self.register][1](image)

    def mark(self, lib: Any, cid: Any, repetitive: bool = False) -> bool:
        if self.input >= 0:
            return bool(lib._Brivex_Read_INPUTVOLTAGEVALUE(self.input, repetitive, cid))
        function = getattr(lib, "_Brivex_Read_" + self.register)
        if self.register in REPETITIVE:
            return bool(function(repetitive, cid))
        return bool(function(cid))


def parse_names(names: Sequence[str]) -> List[Ref]:
    """Register names as the tool takes them, any case: ``"OUTPUTS"``,
    ``"INPUTVOLTAGEVALUE[3]"``, ``"INPUTVOLTAGEVALUE3"``, or ``"INPUTVOLTAGEVALUE"`` alone for
    all sixteen inputs. A register named twice is read once."""
    refs: Dict[str, Ref] = {}
    for name in names:
        if not isinstance(name, str):
            raise Error("a register name is a string, not %r" % (name,))
        upper = name.upper()
        if upper.startswith(ANALOG):
            rest = upper[len(ANALOG):]
            if rest == "":
                for k in range(ANALOG_INPUTS):
                    refs.setdefault("%s[%d]" % (ANALOG, k), Ref(ANALOG, k))
                continue
            if rest.startswith("[") and rest.endswith("]"):
                rest = rest[1:-1]
            if not (rest.isascii() and rest.isdigit() and int(rest) < ANALOG_INPUTS):
                raise Error("unknown register %r: the analog inputs are INPUTVOLTAGEVALUE[0] "
                            "to INPUTVOLTAGEVALUE[15]" % name)
            ref = Ref(ANALOG, int(rest))
        elif upper in _READ:
            ref = Ref(upper)
        else:
            raise Error("unknown register %r; the registers are %s and INPUTVOLTAGEVALUE[k]"
                        % (name, ", ".join(_READ)))
        refs.setdefault(ref.key, ref)
    return list(refs.values())


# Writes --------------------------------------------------------------------------------

def _int_in(value: Any, name: str, allowed: Callable[[int], bool], what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise Error("%s: %r is not a whole number" % (name, value))
    if not allowed(value):
        raise Error("%s: %d is not %s" % (name, value, what))
    return value


def _index_list(value: Any, name: str, count: int) -> Any:
    if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple, set, frozenset)):
        raise Error("%s: give the indices that are on, as a list like [0, 9]" % name)
    flags = (ctypes_uint8 * count)()
    for k in value:
        _int_in(k, name, lambda x: 0 <= x < count, "an index 0 to %d" % (count - 1))
        flags[k] = 1
    return flags


def _address(value: Any, name: str) -> Any:
    parts = value.split(".") if isinstance(value, str) else []
    if len(parts) != 4 or not all(p.isascii() and p.isdigit() and int(p) <= 255 for p in parts):
        raise Error("%s: %r is not a dotted address (four numbers 0 to 255)" % (name, value))
    return (ctypes_int32 * 4)(*(int(p) for p in parts))


def _module_name(value: Any, name: str) -> bytes:
    try:
        return name_bytes(value)
    except Error as error:
        raise Error("%s: %s" % (name, error)) from None


def _reset_only(value: Any, name: str) -> None:
    # The module only lets the host clear its warnings: WARNINGS=[] resets them.
    if not isinstance(value, (list, tuple)) or len(value) != 0:
        raise Error("%s can only be reset: write %s=[]" % (name, name))


def _threshold(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Error("%s: %r is not a number" % (name, value))
    if not -12.0 <= float(value) <= 12.0:
        raise Error("%s: %r is out of range -12.0 to 12.0" % (name, value))
    return float(value)


# name -> (Written mark, check and convert, mark in the library). The checks follow the
# module's ranges so that a write is refused whole, before any of its registers is marked.
_WRITE: Dict[str, Tuple[str, Callable[[Any, str], Any], Callable[[Any, Any, Any], bool]]] = {
    "WARNINGS": ("WARNINGSWritten", _reset_only,
                 lambda lib, v, cid: lib._Brivex_Reset_WARNINGS(cid)),
    "COMOPTIONS": ("COMOPTIONSWritten", lambda v, n: _index_list(v, n, 32),
                   lambda lib, v, cid: lib._Brivex_Write_COMOPTIONS(v, cid)),
    "IPADDRESS": ("IPADDRESSWritten", _address,
                  lambda lib, v, cid: lib._Brivex_Write_IPADDRESS(v, cid)),
    "SUBNETMASK": ("SUBNETMASKWritten", _address,
                   lambda lib, v, cid: lib._Brivex_Write_SUBNETMASK(v, cid)),
    "TCPTIMEOUT": ("TCPTIMEOUTWritten",
                   lambda v, n: _int_in(v, n, lambda x: 0 <= x <= 255, "0 to 255"),
                   lambda lib, v, cid: lib._Brivex_Write_TCPTIMEOUT(v, cid)),
    "MODULENAME": ("MODULENAMEWritten", _module_name,
                   lambda lib, v, cid: lib._Brivex_Write_MODULENAME(v, cid)),
    "RS232CONFIG": ("RS232CONFIGWritten",
                    lambda v, n: _int_in(v, n, lambda x: 0 <= x <= 7 or 128 <= x <= 135,
                                         "0 to 7 or 128 to 135"),
                    lambda lib, v, cid: lib._Brivex_Write_RS232CONFIG(v, cid)),
    "I2CSPD": ("I2CSPDWritten", lambda v, n: _int_in(v, n, lambda x: x in (24, 99), "24 or 99"),
               lambda lib, v, cid: lib._Brivex_Write_I2CSPD(v, cid)),
    "ANALOGINPUTSTHRESHOLD": ("ANALOGINPUTSTHRESHOLDWritten", _threshold,
                              lambda lib, v, cid: lib._Brivex_Write_ANALOGINPUTSTHRESHOLD(v, cid)),
    "OUTPUTS": ("OUTPUTSWritten", lambda v, n: _index_list(v, n, 16),
                lambda lib, v, cid: lib._Brivex_Write_OUTPUTS(v, cid)),
}

WRITABLE: Tuple[str, ...] = tuple(_WRITE)


class WriteItem:
    __slots__ = ("name", "value", "written_mark", "marker")

    def __init__(self, name: str, value: Any) -> None:
        upper = name.upper()
        if upper not in _WRITE:
            raise Error("%s is not writable; the writable registers are %s"
                        % (name, ", ".join(_WRITE)))
        self.written_mark, check, self.marker = _WRITE[upper]
        self.name = upper
        self.value = check(value, upper)

    def mark(self, lib: Any, cid: Any) -> bool:
        return bool(self.marker(lib, self.value, cid))

    def confirmed(self, image: RegisterImage) -> bool:
        return bool(getattr(image, self.written_mark))


def parse_writes(values: Mapping[str, Any]) -> List[WriteItem]:
    if not values:
        raise Error("nothing to write: give REGISTER=value, e.g. write(OUTPUTS=[0, 9])")
    return [WriteItem(name, value) for name, value in values.items()]


# Commands: (name, short name) -> Sent mark and export.
_COMMANDS = {
    "RESETCPU": "RESET",
    "SAVEUSERPARAMETERS": "SAVE-USER",
    "RESTOREUSERPARAMETERS": "RESTORE-USER",
    "RESTOREFACTORYPARAMETERS": "RESTORE-FACTORY",
    "SAVEFACTORYPARAMETERS": "SAVE-FACTORY",
}
COMMANDS: Tuple[str, ...] = tuple(_COMMANDS.values())


def command_register(name: str) -> str:
    """The command's register (``"SAVEUSERPARAMETERS"``) from either of its names."""
    upper = name.upper() if isinstance(name, str) else ""
    for register, short in _COMMANDS.items():
        if upper in (register, short):
            return register
    raise Error("unknown command %r; the commands are %s" % (name, ", ".join(
        "%s (%s)" % (short.lower(), register) for register, short in _COMMANDS.items())))
