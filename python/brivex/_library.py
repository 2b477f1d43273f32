"""Loading of the C library and the declarations of its exports, records and callbacks.

Everything here mirrors Brivex_DLLInterface.h; nothing else in the package touches ctypes
declarations.
"""

from __future__ import annotations

import ctypes
import os
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_bool,
    c_char,
    c_char_p,
    c_float,
    c_int32,
    c_uint8,
    c_void_p,
)
from pathlib import Path
from typing import Any, List, Optional, Tuple

LIBRARY_NAME = "libBrivex_DLLInterface.so.2"
ENVIRONMENT_VARIABLE = "BRIVEX_LIBRARY"

# The sizes the C header asserts: a mismatch means the records below no longer match it.
REGISTER_IMAGE_SIZE = 688
MODULE_DESCRIPTION_SIZE = 80


class RegisterImage(Structure):
    """Decoded register values of one connection (the header's ``RegisterImage``)."""

    _fields_ = [
        ("Type", c_int32),
        ("Model", c_int32),
        ("TYPEReceived", c_bool),
        ("VersionMajor", c_int32),
        ("VersionMinor", c_int32),
        ("VersionByte0", c_int32),
        ("VersionByte1", c_int32),
        ("VERSIONReceived", c_bool),
        ("RESETCPUSent", c_bool),
        ("SAVEUSERPARAMETERSSent", c_bool),
        ("RESTOREUSERPARAMETERSSent", c_bool),
        ("RESTOREFACTORYPARAMETERSSent", c_bool),
        ("SAVEFACTORYPARAMETERSSent", c_bool),
        ("VOLTAGE", c_float),
        ("VOLTAGEReceived", c_bool),
        ("WARNINGS", c_uint8 * 32),
        ("WARNINGSReceived", c_bool),
        ("WARNINGSWritten", c_bool),
        ("NBPOWERUP", c_int32),
        ("NBPOWERUPReceived", c_bool),
        ("TIMEINSERVICE", c_int32),
        ("TIMEINSERVICEReceived", c_bool),
        ("COMOPTIONS", c_uint8 * 32),
        ("COMOPTIONSReceived", c_bool),
        ("COMOPTIONSWritten", c_bool),
        ("ETHERNETMAC", c_int32 * 6),
        ("ETHERNETMACReceived", c_bool),
        ("IPADDRESS", c_int32 * 4),
        ("IPADDRESSReceived", c_bool),
        ("IPADDRESSWritten", c_bool),
        ("SUBNETMASK", c_int32 * 4),
        ("SUBNETMASKReceived", c_bool),
        ("SUBNETMASKWritten", c_bool),
        ("TCPTIMEOUT", c_int32),
        ("TCPTIMEOUTReceived", c_bool),
        ("TCPTIMEOUTWritten", c_bool),
        ("MODULENAME", c_uint8 * 16),
        ("MODULENAMEReceived", c_bool),
        ("MODULENAMEWritten", c_bool),
        ("RS232CONFIG", c_int32),
        ("RS232CONFIGReceived", c_bool),
        ("RS232CONFIGWritten", c_bool),
        ("I2CSPD", c_int32),
        ("I2CSPDReceived", c_bool),
        ("I2CSPDWritten", c_bool),
        ("TCPCONNECTIONSOPENED", c_int32),
        ("TCPCONNECTIONSOPENEDReceived", c_bool),
        ("ANALOGINPUTSTHRESHOLD", c_float),
        ("ANALOGINPUTSTHRESHOLDReceived", c_bool),
        ("ANALOGINPUTSTHRESHOLDWritten", c_bool),
        ("OUTPUTS", c_uint8 * 16),
        ("OUTPUTSReceived", c_bool),
        ("OUTPUTSWritten", c_bool),
        ("INPUTS", c_uint8 * 16),
        ("INPUTSReceived", c_bool),
        ("INPUTVOLTAGEVALUE", c_float * 16),
        ("INPUTVOLTAGEVALUEReceived", c_bool * 16),
        ("I2CData", c_uint8 * 180),
        ("I2CLength", c_int32),
        ("I2CAskID", c_int32),
        ("I2CReceived", c_bool),
        ("ScanLength", c_int32),
        ("ScanData", c_uint8 * 127),
        ("ScanReceived", c_bool),
    ]


class ModuleDescription(Structure):
    """One module found by a network scan (the header's ``ModuleDescription``)."""

    _fields_ = [
        ("Type", c_int32),
        ("Model", c_int32),
        ("VersionMajor", c_int32),
        ("VersionMinor", c_int32),
        ("VersionByte0", c_int32),
        ("VersionByte1", c_int32),
        ("EthernetMac", c_int32 * 6),
        ("SenderAddress", c_int32 * 4),
        ("ModuleName", c_char * 16),
    ]


for _record, _size in ((RegisterImage, REGISTER_IMAGE_SIZE),
                       (ModuleDescription, MODULE_DESCRIPTION_SIZE)):
    if ctypes.sizeof(_record) != _size:
        raise ImportError(f"brivex: {_record.__name__} is {ctypes.sizeof(_record)} bytes here, "
                          f"the C header says {_size}")

ComID = c_void_p
Int4 = c_int32 * 4
Int6 = c_int32 * 6

DataReceivedMainport = CFUNCTYPE(None, c_void_p, POINTER(RegisterImage), ComID)
DataReceivedRS232 = CFUNCTYPE(None, c_void_p, c_int32, ComID)
ComEvent = CFUNCTYPE(None, c_void_p, c_int32, ComID)

_b = c_bool
_i = c_int32
_p8 = POINTER(c_uint8)
_p32 = POINTER(c_int32)
# name: (restype, argtypes), in the header's order.
_EXPORTS: List[Tuple[str, Any, List[Any]]] = [
    ("_Brivex_VersionDLL", None, [c_char_p, _p32]),
    ("_Brivex_GetLastError", None, [c_char_p, _p32]),
    ("_Brivex_OpenConnection_MAINPORT", _b,
     [_p32, DataReceivedMainport, c_void_p, ComEvent, c_void_p, POINTER(ComID)]),
    ("_Brivex_OpenConnection_RS232", _b,
     [_p32, DataReceivedRS232, c_void_p, ComEvent, c_void_p, POINTER(ComID)]),
    ("_Brivex_CloseConnection", _b, [POINTER(ComID)]),
    ("_Brivex_GetStateCommunication", _i, [ComID]),
    ("_Brivex_Read_TYPE", _b, [ComID]),
    ("_Brivex_Read_VERSION", _b, [ComID]),
    ("_Brivex_Read_VOLTAGE", _b, [_b, ComID]),
    ("_Brivex_Read_WARNINGS", _b, [_b, ComID]),
    ("_Brivex_Read_NBPOWERUP", _b, [ComID]),
    ("_Brivex_Read_TIMEINSERVICE", _b, [ComID]),
    ("_Brivex_Read_COMOPTIONS", _b, [ComID]),
    ("_Brivex_Read_ETHERNETMAC", _b, [ComID]),
    ("_Brivex_Read_IPADDRESS", _b, [ComID]),
    ("_Brivex_Read_SUBNETMASK", _b, [ComID]),
    ("_Brivex_Read_TCPTIMEOUT", _b, [ComID]),
    ("_Brivex_Read_MODULENAME", _b, [ComID]),
    ("_Brivex_Read_RS232CONFIG", _b, [ComID]),
    ("_Brivex_Read_I2CSPD", _b, [ComID]),
    ("_Brivex_Read_TCPCONNECTIONSOPENED", _b, [ComID]),
    ("_Brivex_Read_ANALOGINPUTSTHRESHOLD", _b, [ComID]),
    ("_Brivex_Read_OUTPUTS", _b, [ComID]),
    ("_Brivex_Read_INPUTS", _b, [_b, ComID]),
    ("_Brivex_Read_INPUTVOLTAGEVALUE", _b, [_i, _b, ComID]),
    ("_Brivex_Reset_WARNINGS", _b, [ComID]),
    ("_Brivex_Write_COMOPTIONS", _b, [_p8, ComID]),
    ("_Brivex_Write_IPADDRESS", _b, [_p32, ComID]),
    ("_Brivex_Write_SUBNETMASK", _b, [_p32, ComID]),
    ("_Brivex_Write_TCPTIMEOUT", _b, [_i, ComID]),
    ("_Brivex_Write_MODULENAME", _b, [c_char_p, ComID]),
    ("_Brivex_Write_RS232CONFIG", _b, [_i, ComID]),
    ("_Brivex_Write_I2CSPD", _b, [_i, ComID]),
    ("_Brivex_Write_ANALOGINPUTSTHRESHOLD", _b, [c_float, ComID]),
    ("_Brivex_Write_OUTPUTS", _b, [_p8, ComID]),
    ("_Brivex_Write_RESETCPU", _b, [ComID]),
    ("_Brivex_Write_SAVEUSERPARAMETERS", _b, [ComID]),
    ("_Brivex_Write_RESTOREUSERPARAMETERS", _b, [ComID]),
    ("_Brivex_Write_RESTOREFACTORYPARAMETERS", _b, [ComID]),
    ("_Brivex_Write_SAVEFACTORYPARAMETERS", _b, [ComID]),
    ("_Brivex_SendData_MAINPORT", _b, [ComID]),
    ("_Brivex_SendData_RS232", _b, [_p8, _i, ComID]),
    ("_Brivex_GetData_RS232", _b, [_p8, _p32, ComID]),
    ("_Brivex_Read_AllRegister", _b, [ComID]),
    ("_Brivex_ResetAllRegisterRead", _b, [ComID]),
    ("_Brivex_Read_ALL_INPUTVOLTAGEVALUE", _b, [_b, ComID]),
    ("_Brivex_RepetitiveAskStart", _b, [ComID]),
    ("_Brivex_RepetitiveAskStop", _b, [ComID]),
    ("_Brivex_RepetitiveAskSetTime", _b, [_i, ComID]),
    ("_Brivex_RepetitiveAskReset", _b, [ComID]),
    ("_Brivex_ReadWriteI2C", _b, [_p8, _i, _b, _i, ComID]),
    ("_Brivex_ScanI2C", _b, [ComID]),
    ("_Brivex_ScanNetwork", _i, [POINTER(ModuleDescription), _i]),
    ("_Brivex_ChangeIPAddress", _b, [_p32, _p32, _p32]),
]


def candidates() -> List[str]:
    """Where the library is looked for, in order."""
    found: List[str] = []
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [explicit]
    here = Path(__file__).resolve().parent
    directories = [here, here.parent]
    try:  # present once installed by cmake --install
        from ._install_location import LIBRARY_DIRECTORY

        directories.insert(0, here / LIBRARY_DIRECTORY)
    except ImportError:
        pass
    for directory in directories:
        found.append(str(directory / LIBRARY_NAME))
    found.append(LIBRARY_NAME)  # the system's library path
    return found


def _load() -> ctypes.CDLL:
    tried: List[str] = []
    for path in candidates():
        if os.sep in path and not os.path.exists(path) and not os.environ.get(ENVIRONMENT_VARIABLE):
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as failure:
            tried.append(f"{path} ({failure})")
    where = "; ".join(tried) if tried else LIBRARY_NAME
    raise ImportError(
        f"brivex: cannot load {LIBRARY_NAME}. Tried: {where}. Set {ENVIRONMENT_VARIABLE} to "
        f"the library file (for instance build/default/library/{LIBRARY_NAME}), or install "
        f"the library (cmake --install) so that the system's loader finds it.")


def _declare(cdll: ctypes.CDLL) -> ctypes.CDLL:
    for name, restype, argtypes in _EXPORTS:
        function = getattr(cdll, name)
        function.restype = restype
        function.argtypes = argtypes
    return cdll


lib = _declare(_load())
path: Optional[str] = getattr(lib, "_name", None)
