/**
 * @file Brivex_DLLInterface.h
 * @brief Brivex_DLLInterface: device-access library for the Brivex Ethernet I/O module.
 *
 * Every function is asynchronous in the same way: register functions only mark
 * a request, _Brivex_SendData_MAINPORT makes the marked requests travel, and the
 * answers come back through the callbacks given at open time.
 *
 * Threads: every callback runs on the library's own event thread. The callbacks
 * of one connection never run concurrently. Once _Brivex_CloseConnection has
 * returned, no callback of that connection runs any more; closing a connection
 * from inside one of its own callbacks is allowed.
 *
 * Failures: functions answer false (or 0); the reason is the text returned by
 * _Brivex_GetLastError, and an entry in "Error_Brivex_DLLInterface.log". Every
 * message quoted in this reference is followed by a TAB and, in parentheses, the
 * name of the function that refused (without its leading underscore). The log
 * lies in the first of these places where it can be written: the directory
 * BRIVEX_LOG_DIR names (made if missing); the library file's directory, unless it
 * is installed under /usr; for an installed library run by root, /var/log/brivex/;
 * $XDG_STATE_HOME/brivex/ (or ~/.local/state/brivex/; on Windows "brivex" in
 * %LOCALAPPDATA%). Where none can be written there is no log, and one warning
 * says so.
 *
 * Link with -lBrivex_DLLInterface (pkg-config Brivex_DLLInterface, or CMake
 * find_package(Brivex_DLLInterface) and the target Brivex::Brivex_DLLInterface).
 */
#ifndef BRIVEX_DLLINTERFACE_H
#define BRIVEX_DLLINTERFACE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define BRIVEX_API /* the DLL's module-definition file lists the exports */
#elif defined(__GNUC__)
#define BRIVEX_API __attribute__((visibility("default")))
#else
#define BRIVEX_API
#endif

/** Connection handle: opaque, null means "no connection". */
typedef void* ComID;

/** Decoded register values of one connection, handed to Data_Received_MAINPORT.
 * The layout is part of the binary interface (688 bytes, fixed offsets).
 * A ...Received mark says the value was decoded from the module's last reply;
 * ...Written and ...Sent say the write or command went out in the last request. */
typedef struct RegisterImage {
  int32_t Type; /* register TYPE: type code */
  int32_t Model;
  bool TYPEReceived;
  int32_t VersionMajor; /* register VERSION */
  int32_t VersionMinor;
  int32_t VersionByte0;
  int32_t VersionByte1;
  bool VERSIONReceived;
  bool RESETCPUSent;
  bool SAVEUSERPARAMETERSSent;
  bool RESTOREUSERPARAMETERSSent;
  bool RESTOREFACTORYPARAMETERSSent;
  bool SAVEFACTORYPARAMETERSSent;
  float VOLTAGE;
  bool VOLTAGEReceived;
  uint8_t WARNINGS[32]; /* byte k = flag k, 1 or 0 */
  bool WARNINGSReceived;
  bool WARNINGSWritten;
  int32_t NBPOWERUP;
  bool NBPOWERUPReceived;
  int32_t TIMEINSERVICE;
  bool TIMEINSERVICEReceived;
  uint8_t COMOPTIONS[32]; /* byte k = flag k, 1 or 0 */
  bool COMOPTIONSReceived;
  bool COMOPTIONSWritten;
  int32_t ETHERNETMAC[6];
  bool ETHERNETMACReceived;
  int32_t IPADDRESS[4];
  bool IPADDRESSReceived;
  bool IPADDRESSWritten;
  int32_t SUBNETMASK[4];
  bool SUBNETMASKReceived;
  bool SUBNETMASKWritten;
  int32_t TCPTIMEOUT;
  bool TCPTIMEOUTReceived;
  bool TCPTIMEOUTWritten;
  uint8_t MODULENAME[16]; /* as received, no terminating zero */
  bool MODULENAMEReceived;
  bool MODULENAMEWritten;
  int32_t RS232CONFIG;
  bool RS232CONFIGReceived;
  bool RS232CONFIGWritten;
  int32_t I2CSPD;
  bool I2CSPDReceived;
  bool I2CSPDWritten;
  int32_t TCPCONNECTIONSOPENED;
  bool TCPCONNECTIONSOPENEDReceived;
  float ANALOGINPUTSTHRESHOLD;
  bool ANALOGINPUTSTHRESHOLDReceived;
  bool ANALOGINPUTSTHRESHOLDWritten;
  uint8_t OUTPUTS[16]; /* byte k = output k, 1 or 0 */
  bool OUTPUTSReceived;
  bool OUTPUTSWritten;
  uint8_t INPUTS[16]; /* byte k = input k, 1 or 0 */
  bool INPUTSReceived;
  float INPUTVOLTAGEVALUE[16]; /* volts, one per analog input */
  bool INPUTVOLTAGEVALUEReceived[16];
  uint8_t I2CData[180]; /* last I2C answer */
  int32_t I2CLength;
  int32_t I2CAskID;
  bool I2CReceived;
  int32_t ScanLength; /* last I2C scan answer */
  uint8_t ScanData[127];
  bool ScanReceived;
} RegisterImage;

/** One module found by _Brivex_ScanNetwork. */
typedef struct ModuleDescription {
  int32_t Type;
  int32_t Model; /* 0: Brivex, 2: Brivex 2 */
  int32_t VersionMajor;
  int32_t VersionMinor;
  int32_t VersionByte0;
  int32_t VersionByte1;
  int32_t EthernetMac[6];
  int32_t SenderAddress[4]; /* the address the answer came from */
  char ModuleName[16];      /* as received, no terminating zero */
} ModuleDescription;

#if defined(__cplusplus)
static_assert(sizeof(RegisterImage) == 688, "RegisterImage layout");
static_assert(sizeof(ModuleDescription) == 80, "ModuleDescription layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(RegisterImage) == 688, "RegisterImage layout");
_Static_assert(sizeof(ModuleDescription) == 80, "ModuleDescription layout");
#endif

/** Data callback of a main-port connection: the decoded answer, valid during the call only.
 *  UserData is the context value given at open time, handed back unchanged. */
typedef void (*Data_Received_MAINPORT)(void* UserData, const RegisterImage* Registers, ComID Id);
/** Data callback of an RS-232 connection: ByteCount bytes wait for _Brivex_GetData_RS232. */
typedef void (*Data_Received_RS232)(void* UserData, int32_t ByteCount, ComID Id);
/** State callback. State: 1 connected, 0 disconnected, 2 socket error. */
typedef void (*Com_Event)(void* UserData, int32_t State, ComID Id);

/* Library-wide. Text results: *Length holds the capacity on entry and the copied
 * length on return; no terminating zero is written. */
/**
 * @brief Copies the library's version text, "Brivex_DLLInterface_v2.00_021111".
 *
 * Text copy rule: at most *Length characters are copied and *Length is set to the count
 * copied when the text fitted; no terminating zero is written. A capacity of 0 or less
 * copies nothing.
 *
 * @param Buffer  the host's buffer; at least *Length characters.
 * @param Length  on entry the capacity of @p Buffer, on return the length copied.
 * @par Result
 * none; a refusal shows only in _Brivex_GetLastError.
 * @par Messages
 * "Pointer on buffer to get Version = NULL" when @p Buffer is null; "Pointer on length of buffer =
 * NULL" when @p Length is null.
 * @par Thread
 * any thread; never blocks.
 */
BRIVEX_API void _Brivex_VersionDLL(char* Buffer, int32_t* Length);
/**
 * @brief Copies the text of the most recent failure of the library ("No Error" before the first).
 *
 * The text is library-wide (one per process) and is not cleared by reading it. It has the
 * form description, TAB, "(function name)". Same text copy rule as _Brivex_VersionDLL.
 *
 * @param Buffer  the host's buffer; at least *Length characters.
 * @param Length  on entry the capacity of @p Buffer, on return the length copied.
 * @par Result
 * none.
 * @par Messages
 * "Pointer on buffer to get Last Error = NULL" when @p Buffer is null (that text then becomes the
 * last error); "Pointer on length of buffer = NULL" when @p Length is null.
 * @par Thread
 * any thread; never blocks. Another thread's failure may replace the text at any moment.
 */
BRIVEX_API void _Brivex_GetLastError(char* Buffer, int32_t* Length);

/* Connections. IPAddress: four integers, most significant first. */
/**
 * @brief Opens a connection to the module's main port (TCP 8010) for register reads, writes,
 * commands and I2C.
 *
 * It first checks over UDP (port 7010) that a Brivex answers at the address (the opening
 * test, up to 2000 ms, on the calling thread), then starts the TCP connection and returns
 * without waiting for it: @p ComEvent reports 1 once connected. @p ComEvent may run before
 * this function returns. A handle variable that still holds a live connection has that
 * connection closed first.
 *
 * @param IPAddress  the module's IPv4 address, four integers 0 to 255, most significant first.
 * @param DataReceived  called on the connection's event thread with every answer; must not be null.
 * @param DataUserData  handed back unchanged to @p DataReceived.
 * @param ComEvent  called on the connection's event thread at each state change (1 connected, 0 disconnected, 2
 * socket error); must not be null.
 * @param ComEventUserData  handed back unchanged to @p ComEvent.
 * @param Id  the host's handle variable; set to the new handle before the connection attempt
 * starts.
 * @return true when the connection attempt started; false when refused.
 * @par Messages
 * "Pointer on ComID not valid (NULL)" when @p Id is null; "Address IP not valid (NULL)" or "Address
 * IP not valid" for a bad address; "Initial Test failed" when no Brivex answers there (preceded by
 * the opening test's own entry); "Data_Received_MAINPORT function not valid (NULL)", "Com_Event
 * function not valid (NULL)" for missing callbacks.
 * @par Thread
 * any host thread except a callback's (it blocks up to 2000 ms on the opening test). Opening
 * tests of different threads run at once, also while a scan or an address change is under way:
 * each has a socket of its own and takes only its own module's answer.
 */
BRIVEX_API bool _Brivex_OpenConnection_MAINPORT(const int32_t* IPAddress,
                                                Data_Received_MAINPORT DataReceived,
                                                void* DataUserData, Com_Event ComEvent,
                                                void* ComEventUserData, ComID* Id);
/**
 * @brief Opens a connection to the module's RS-232 bridge (TCP 8000): raw bytes to and from its
 * serial line.
 *
 * Same opening test and behaviour as _Brivex_OpenConnection_MAINPORT. @p DataReceived
 * reports how many bytes arrived; fetch them with _Brivex_GetData_RS232, send with
 * _Brivex_SendData_RS232.
 *
 * @param IPAddress  the module's IPv4 address, four integers 0 to 255, most significant first.
 * @param DataReceived  called on the connection's event thread with the number of bytes received; must not be
 * null.
 * @param DataUserData  handed back unchanged to @p DataReceived.
 * @param ComEvent  called on the connection's event thread at each state change (1 connected, 0 disconnected, 2
 * socket error); must not be null.
 * @param ComEventUserData  handed back unchanged to @p ComEvent.
 * @param Id  the host's handle variable; set to the new handle before the connection attempt
 * starts.
 * @return true when the connection attempt started; false when refused.
 * @par Messages
 * as _Brivex_OpenConnection_MAINPORT, with "Data_Received_RS232 function not valid (NULL)" for a
 * missing data callback.
 * @par Thread
 * any host thread except a callback's (it blocks up to 2000 ms on the opening test).
 */
BRIVEX_API bool _Brivex_OpenConnection_RS232(const int32_t* IPAddress,
                                             Data_Received_RS232 DataReceived, void* DataUserData,
                                             Com_Event ComEvent, void* ComEventUserData, ComID* Id);
/**
 * @brief Closes the connection whose handle the variable holds, and sets the variable to null.
 *
 * Once it has returned no callback of that connection runs any more. From another thread
 * it waits until a callback in progress has returned; from inside one of the connection's
 * own callbacks it is allowed and does not wait. A variable that holds null or a closed
 * handle is left as it is.
 *
 * @param Id  the host's handle variable.
 * @return true; false only when @p Id itself is null.
 * @par Messages
 * "Pointer on ComID not valid (NULL)" when @p Id is null.
 * @par Thread
 * any thread, also a callback of this connection; do not call it while holding a lock that the
 * callbacks take.
 */
BRIVEX_API bool _Brivex_CloseConnection(ComID* Id);
/* 0 closed, 1 opened, 2 error, 3 opening, 4 closing. */
/**
 * @brief Tells the state of a connection's transport.
 *
 * @param Id  a handle; null or a closed handle gives 0.
 * @return 0 closed, 1 opened, 2 error, 3 opening, 4 closing.
 * @par Messages
 * none.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API int32_t _Brivex_GetStateCommunication(ComID Id);

/* Register reads: mark the register; it travels with the next _Brivex_SendData_MAINPORT,
 * or every polling period when Repetitive is true. */
/**
 * @brief Marks a read of register TYPE: the module's type code and model (RegisterImage::Type,
 * RegisterImage::Model).
 *
 * The value arrives in the data callback, with RegisterImage::TYPEReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_TYPE(ComID Id);
/**
 * @brief Marks a read of register VERSION: the firmware version (RegisterImage::VersionMajor,
 * RegisterImage::VersionMinor and the two version bytes).
 *
 * The value arrives in the data callback, with RegisterImage::VERSIONReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_VERSION(ComID Id);
/**
 * @brief Marks a read of register VOLTAGE: the supply voltage in volts (RegisterImage::VOLTAGE).
 *
 * The value arrives in the data callback, with RegisterImage::VOLTAGEReceived set.
 *
 * @param Repetitive  true: ask every polling period (see _Brivex_RepetitiveAskStart) instead of
 * once with the next _Brivex_SendData_MAINPORT.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_VOLTAGE(bool Repetitive, ComID Id);
/**
 * @brief Marks a read of register WARNINGS: the 32 warning flags (RegisterImage::WARNINGS).
 *
 * The value arrives in the data callback, with RegisterImage::WARNINGSReceived set.
 *
 * @param Repetitive  true: ask every polling period (see _Brivex_RepetitiveAskStart) instead of
 * once with the next _Brivex_SendData_MAINPORT.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_WARNINGS(bool Repetitive, ComID Id);
/**
 * @brief Marks a read of register NBPOWERUP: the power-up count (RegisterImage::NBPOWERUP).
 *
 * The value arrives in the data callback, with RegisterImage::NBPOWERUPReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection. "The register
 * NBPOWERUP is available on Brivex from firmware version 2.0 and on Brivex 2." when the module's
 * identity (read by the opening test) has no such register.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_NBPOWERUP(ComID Id);
/**
 * @brief Marks a read of register TIMEINSERVICE: the time in service
 * (RegisterImage::TIMEINSERVICE).
 *
 * The value arrives in the data callback, with RegisterImage::TIMEINSERVICEReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection. "The register
 * TIMEINSERVICE is available on Brivex from firmware version 2.0 and on Brivex 2." when the
 * module's identity (read by the opening test) has no such register.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_TIMEINSERVICE(ComID Id);
/**
 * @brief Marks a read of register COMOPTIONS: the 32 communication option flags
 * (RegisterImage::COMOPTIONS).
 *
 * The value arrives in the data callback, with RegisterImage::COMOPTIONSReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_COMOPTIONS(ComID Id);
/**
 * @brief Marks a read of register ETHERNETMAC: the six bytes of the MAC address
 * (RegisterImage::ETHERNETMAC).
 *
 * The value arrives in the data callback, with RegisterImage::ETHERNETMACReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_ETHERNETMAC(ComID Id);
/**
 * @brief Marks a read of register IPADDRESS: the module's IPv4 address (RegisterImage::IPADDRESS).
 *
 * The value arrives in the data callback, with RegisterImage::IPADDRESSReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_IPADDRESS(ComID Id);
/**
 * @brief Marks a read of register SUBNETMASK: the subnet mask (RegisterImage::SUBNETMASK).
 *
 * The value arrives in the data callback, with RegisterImage::SUBNETMASKReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_SUBNETMASK(ComID Id);
/**
 * @brief Marks a read of register TCPTIMEOUT: the TCP time-out, 0 to 255
 * (RegisterImage::TCPTIMEOUT).
 *
 * The value arrives in the data callback, with RegisterImage::TCPTIMEOUTReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_TCPTIMEOUT(ComID Id);
/**
 * @brief Marks a read of register MODULENAME: the 16-byte module name (RegisterImage::MODULENAME).
 *
 * The value arrives in the data callback, with RegisterImage::MODULENAMEReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_MODULENAME(ComID Id);
/**
 * @brief Marks a read of register RS232CONFIG: the serial line setting, 0 to 7 or 128 to 135
 * (RegisterImage::RS232CONFIG).
 *
 * The value arrives in the data callback, with RegisterImage::RS232CONFIGReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_RS232CONFIG(ComID Id);
/**
 * @brief Marks a read of register I2CSPD: the I2C speed, 24 or 99 (RegisterImage::I2CSPD).
 *
 * The value arrives in the data callback, with RegisterImage::I2CSPDReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_I2CSPD(ComID Id);
/**
 * @brief Marks a read of register TCPCONNECTIONSOPENED: the number of open TCP connections
 * (RegisterImage::TCPCONNECTIONSOPENED).
 *
 * The value arrives in the data callback, with RegisterImage::TCPCONNECTIONSOPENEDReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_TCPCONNECTIONSOPENED(ComID Id);
/**
 * @brief Marks a read of register ANALOGINPUTSTHRESHOLD: the analog input threshold in volts
 * (RegisterImage::ANALOGINPUTSTHRESHOLD).
 *
 * The value arrives in the data callback, with RegisterImage::ANALOGINPUTSTHRESHOLDReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_ANALOGINPUTSTHRESHOLD(ComID Id);
/**
 * @brief Marks a read of register OUTPUTS: the 16 digital outputs (RegisterImage::OUTPUTS).
 *
 * The value arrives in the data callback, with RegisterImage::OUTPUTSReceived set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_OUTPUTS(ComID Id);
/**
 * @brief Marks a read of register INPUTS: the 16 digital inputs (RegisterImage::INPUTS).
 *
 * The value arrives in the data callback, with RegisterImage::INPUTSReceived set.
 *
 * @param Repetitive  true: ask every polling period (see _Brivex_RepetitiveAskStart) instead of
 * once with the next _Brivex_SendData_MAINPORT.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_INPUTS(bool Repetitive, ComID Id);
/**
 * @brief Marks a read of the voltage of one analog input (RegisterImage::INPUTVOLTAGEVALUE).
 *
 * The value arrives in the data callback, with RegisterImage::INPUTVOLTAGEVALUEReceived set
 * for that input.
 *
 * @param InputNb  the input, 0 to 15.
 * @param Repetitive  true: ask every polling period (see _Brivex_RepetitiveAskStart) instead of
 * once with the next _Brivex_SendData_MAINPORT.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Input Number
 * not valid. 0<= InputNb <=15" for an input out of range.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_INPUTVOLTAGEVALUE(int32_t InputNb, bool Repetitive, ComID Id);

/* Register writes: store the value and mark the register. */
/**
 * @brief Marks a write that clears all 32 warning flags of register WARNINGS.
 *
 * Its messages name Brivex_Write_WARNINGS. The data callback then has
 * RegisterImage::WARNINGSWritten set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Reset_WARNINGS(ComID Id);
/**
 * @brief Marks a write of the 32 communication option flags (register COMOPTIONS).
 *
 * The value is stored now and travels with the next _Brivex_SendData_MAINPORT;
 * the data callback then has RegisterImage::COMOPTIONSWritten set. A refused value leaves
 * the stored one and every mark as they were.
 *
 * @param ComOpt  32 bytes, byte k is flag k (0 or 1).
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Pointer on
 * data to write not valid. ComOpt = NULL" when @p ComOpt is null.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_COMOPTIONS(const uint8_t* ComOpt /* 32 bytes */, ComID Id);
/**
 * @brief Marks a write of the module's IPv4 address (register IPADDRESS); it takes effect when the
 * module restarts.
 *
 * The value is stored now and travels with the next _Brivex_SendData_MAINPORT;
 * the data callback then has RegisterImage::IPADDRESSWritten set. A refused value leaves
 * the stored one and every mark as they were.
 *
 * @param IPAdd  four integers 0 to 255, most significant first.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Pointer on
 * data to write not valid. IPAdd = NULL" when @p IPAdd is null; "Address IP not valid" when an
 * element is out of range.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_IPADDRESS(const int32_t* IPAdd /* 4 */, ComID Id);
/**
 * @brief Marks a write of the subnet mask (register SUBNETMASK).
 *
 * The value is stored now and travels with the next _Brivex_SendData_MAINPORT;
 * the data callback then has RegisterImage::SUBNETMASKWritten set. A refused value leaves
 * the stored one and every mark as they were.
 *
 * @param SubnetMask  four integers 0 to 255, most significant first.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Pointer on
 * data to write not valid. SubnetMask = NULL" when @p SubnetMask is null; "Subnet Mask not valid"
 * when an element is out of range.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_SUBNETMASK(const int32_t* SubnetMask /* 4 */, ComID Id);
/**
 * @brief Marks a write of the TCP time-out (register TCPTIMEOUT).
 *
 * The value is stored now and travels with the next _Brivex_SendData_MAINPORT;
 * the data callback then has RegisterImage::TCPTIMEOUTWritten set. A refused value leaves
 * the stored one and every mark as they were.
 *
 * @param Value  0 to 255.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "TCP TimeOut
 * value not valid." for a value out of range.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_TCPTIMEOUT(int32_t Value /* 0..255 */, ComID Id);
/**
 * @brief Marks a write of the module name (register MODULENAME).
 *
 * The value is stored now and travels with the next _Brivex_SendData_MAINPORT;
 * the data callback then has RegisterImage::MODULENAMEWritten set. A refused value leaves
 * the stored one and every mark as they were.
 *
 * @param Name  16 bytes, taken as they are (pad with zeros; no terminating zero needed).
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Pointer on
 * data to write not valid. Name = NULL" when @p Name is null.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_MODULENAME(const char* Name /* 16 bytes */, ComID Id);
/**
 * @brief Marks a write of the serial line setting (register RS232CONFIG).
 *
 * The value is stored now and travels with the next _Brivex_SendData_MAINPORT;
 * the data callback then has RegisterImage::RS232CONFIGWritten set. A refused value leaves
 * the stored one and every mark as they were.
 *
 * @param Value  0 to 7 or 128 to 135.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "RS232 Config
 * value not valid." for any other value.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_RS232CONFIG(int32_t Value /* 0..7, 128..135 */, ComID Id);
/**
 * @brief Marks a write of the I2C bus speed (register I2CSPD).
 *
 * The value is stored now and travels with the next _Brivex_SendData_MAINPORT;
 * the data callback then has RegisterImage::I2CSPDWritten set. A refused value leaves
 * the stored one and every mark as they were.
 *
 * @param Value  24 or 99.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "I2C Speed
 * value not valid." for any other value.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_I2CSPD(int32_t Value /* 24 or 99 */, ComID Id);
/**
 * @brief Marks a write of the analog input threshold (register ANALOGINPUTSTHRESHOLD).
 *
 * The value is stored now and travels with the next _Brivex_SendData_MAINPORT;
 * the data callback then has RegisterImage::ANALOGINPUTSTHRESHOLDWritten set. A refused value
 * leaves the stored one and every mark as they were.
 *
 * @param Value  volts, -12.0 to 12.0 (NaN is refused).
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Analog Value
 * threshold value not valid." for a value out of range.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_ANALOGINPUTSTHRESHOLD(float Value /* -12.0..12.0 */, ComID Id);
/**
 * @brief Marks a write of the 16 digital outputs (register OUTPUTS).
 *
 * The value is stored now and travels with the next _Brivex_SendData_MAINPORT;
 * the data callback then has RegisterImage::OUTPUTSWritten set. A refused value leaves
 * the stored one and every mark as they were.
 *
 * @param Outputs  16 bytes, byte k sets output k (0 off, 1 on).
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Pointer on
 * data to write not valid. Outputs = NULL" when @p Outputs is null.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_OUTPUTS(const uint8_t* Outputs /* 16 bytes */, ComID Id);

/* Module commands. */
/**
 * @brief Marks the module command RESETCPU: restart the module; the connection ends with it.
 *
 * The command travels with the next _Brivex_SendData_MAINPORT; the data callback then
 * has RegisterImage::RESETCPUSent set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_RESETCPU(ComID Id);
/**
 * @brief Marks the module command SAVEUSERPARAMETERS: save the current parameters as the user
 * parameters.
 *
 * The command travels with the next _Brivex_SendData_MAINPORT; the data callback then
 * has RegisterImage::SAVEUSERPARAMETERSSent set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_SAVEUSERPARAMETERS(ComID Id);
/**
 * @brief Marks the module command RESTOREUSERPARAMETERS: restore the saved user parameters.
 *
 * The command travels with the next _Brivex_SendData_MAINPORT; the data callback then
 * has RegisterImage::RESTOREUSERPARAMETERSSent set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_RESTOREUSERPARAMETERS(ComID Id);
/**
 * @brief Marks the module command RESTOREFACTORYPARAMETERS: restore the factory parameters.
 *
 * The command travels with the next _Brivex_SendData_MAINPORT; the data callback then
 * has RegisterImage::RESTOREFACTORYPARAMETERSSent set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_RESTOREFACTORYPARAMETERS(ComID Id);
/**
 * @brief Marks the module command SAVEFACTORYPARAMETERS: save the current parameters as the factory
 * parameters.
 *
 * The command travels with the next _Brivex_SendData_MAINPORT; the data callback then
 * has RegisterImage::SAVEFACTORYPARAMETERSSent set.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Write_SAVEFACTORYPARAMETERS(ComID Id);

/* Sending and raw data. */
/**
 * @brief Makes the marked requests travel to the module; the answers come back through the data
 * callback.
 *
 * Returns at once. When no other exchange of the connection is under way the request
 * leaves from the calling thread before it returns; otherwise the on-demand sender sends it
 * when its turn comes. One call at a time per connection: call it again only after the
 * data callback of the previous one. A send failure is reported through @c Com_Event (2,
 * then 0) on the event thread, never inside this call.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the exchange was started; false when refused.
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Call
 * Brivex_SendData_MAINPORT before receive data of the last call" while the previous exchange has
 * not been answered.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_SendData_MAINPORT(ComID Id);
/**
 * @brief Sends raw bytes to the module's serial line over an RS-232 bridge connection.
 *
 * @param DataBuf  the bytes to send.
 * @param Length  how many, 0 or more.
 * @param Id  handle of a connection opened by _Brivex_OpenConnection_RS232 (from an open function).
 * @return true when the bytes were handed to the transport; false when refused.
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Pointer on
 * data to Send not valid. DataBuf = NULL"; "Length of data to Send is negative";
 * "EthernetCom->SendData Failed" when the transport refuses them.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_SendData_RS232(const uint8_t* DataBuf, int32_t Length, ComID Id);
/**
 * @brief Copies the bytes received from the module's serial line since the last call.
 *
 * Call it after the data callback of an RS-232 connection has announced bytes.
 *
 * @param DataBuf  the host's buffer, at least *Length bytes.
 * @param Length  on entry the capacity of @p DataBuf (0 or more), on return the number of bytes
 * copied.
 * @param Id  handle of a connection opened by _Brivex_OpenConnection_RS232 (from an open function).
 * @return true when the bytes were copied; false when refused.
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Pointer on
 * buffer to receive data not valid. DataBuf = NULL"; "Pointer on length of buffer not valid. Length
 * = NULL"; "Length of buffer to receive data is negative"; "EthernetCom->GetData Failed".
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_GetData_RS232(uint8_t* DataBuf, int32_t* Length, ComID Id);

/* Groups of reads. */
/**
 * @brief Marks a read of every register at once (NBPOWERUP and TIMEINSERVICE whatever the
 * firmware).
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_AllRegister(ComID Id);
/**
 * @brief Takes back every read mark that is not yet sent.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_ResetAllRegisterRead(ComID Id);
/**
 * @brief Marks a read of the voltages of all 16 analog inputs.
 *
 * @param Repetitive  true: ask every polling period (see _Brivex_RepetitiveAskStart) instead of
 * once with the next _Brivex_SendData_MAINPORT.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_Read_ALL_INPUTVOLTAGEVALUE(bool Repetitive, ComID Id);

/* Repetitive polling (period 100 ms until set). */
/**
 * @brief Starts repetitive polling: every period the reads marked as repetitive travel on their
 * own.
 *
 * The period is 100 ms until _Brivex_RepetitiveAskSetTime changes it. Each reply comes
 * through the data callback.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection (named
 * Brivex_StartRepetitiveAsk).
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_RepetitiveAskStart(ComID Id);
/**
 * @brief Stops repetitive polling; the repetitive marks stay for a later start.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection (named
 * Brivex_StopRepetitiveAsk).
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_RepetitiveAskStop(ComID Id);
/**
 * @brief Sets the polling period.
 *
 * @param TimeMiliSec  the period in milliseconds, 1 or more.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection (named
 * Brivex_SetRepetitiveAskTime); "Bad value for TimeMiliSec. It's must be positive and bigger than
 * zero" for 0 or less.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_RepetitiveAskSetTime(int32_t TimeMiliSec, ComID Id);
/**
 * @brief Takes back every repetitive read mark.
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection (named
 * Brivex_SetRepetitiveAskPacket).
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_RepetitiveAskReset(ComID Id);

/* I2C. */
/**
 * @brief Marks one I2C transaction on the module's bus; its bytes are passed through untouched.
 *
 * The answer arrives in the data callback (RegisterImage::I2CData, RegisterImage::I2CLength,
 * RegisterImage::I2CAskID, RegisterImage::I2CReceived).
 *
 * @param DataBuf  the transaction's bytes, in the module's format.
 * @param DataLength  their number, 0 to 180.
 * @param Repetitive  true: ask every polling period (see _Brivex_RepetitiveAskStart) instead of
 * once with the next _Brivex_SendData_MAINPORT.
 * @param AskID  an identifier handed back with the answer, 0 to 65535.
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection; "Pointer on
 * buffer to Write not valid. DataBuf = NULL"; "DataLength of I2C buffer is too big. Max Length
 * Value = 180"; "DataLength of I2C buffer is negative"; "AskID value not valid.".
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_ReadWriteI2C(const uint8_t* DataBuf, int32_t DataLength, bool Repetitive,
                                     int32_t AskID, ComID Id);
/**
 * @brief Marks a scan of the module's I2C bus.
 *
 * The device addresses found arrive in the data callback (RegisterImage::ScanData,
 * RegisterImage::ScanLength, RegisterImage::ScanReceived).
 *
 * @param Id  handle of an open connection (from an open function).
 * @return true when the request was marked; false when refused (the reason: _Brivex_GetLastError).
 * @par Messages
 * "Pointer on ethernet communication not valid. ComID = NULL" when @p Id is null; "Pointer on
 * ethernet communication not valid. ComID unknown" when it is not a live connection.
 * @par Thread
 * any thread, also from inside a callback of this connection.
 */
BRIVEX_API bool _Brivex_ScanI2C(ComID Id);

/* Network, without a connection. */
/**
 * @brief Finds the modules on the local network by a UDP broadcast (port 7010) and fills a table
 * with them.
 *
 * The broadcast goes out of every up IPv4 interface that can broadcast, one datagram per
 * interface, and the answers of all are gathered; the environment variable BRIVEX_INTERFACE,
 * when set, keeps it to the interface it names (none of that name: no module is found).
 * Waits for answers on the calling thread (200 ms after the last one).
 *
 * @param Table  the host's table of at least @p Capacity records.
 * @param Capacity  the number of records in @p Table, 0 or more.
 * @return the number of modules found and written to @p Table (at most @p Capacity); 0 on failure.
 * @par Messages
 * each failure of the UDP exchange (socket, broadcast, a bad table) is recorded under
 * Brivex_ScanNetwork or the UDP routine that met it.
 * @par Thread
 * any host thread except a callback's; one at a time with _Brivex_ChangeIPAddress (a second
 * call waits for the first), while opening tests go on meanwhile.
 */
BRIVEX_API int32_t _Brivex_ScanNetwork(ModuleDescription* Table, int32_t Capacity);
/**
 * @brief Gives the module with a MAC address a new IPv4 address and subnet mask, by UDP broadcast.
 *
 * It first checks by ping that the new address is free (up to 5000 ms), then waits up to
 * 200 ms for the module's acknowledgement, on the calling thread. The request goes out of every
 * up IPv4 interface that can broadcast, or only the one BRIVEX_INTERFACE names.
 *
 * @param MacAddress  the module's MAC, six integers 0 to 255.
 * @param IPAddress  the new address, four integers 0 to 255.
 * @param SubnetMask  the new mask, four integers 0 to 255.
 * @return true when the module acknowledged; false otherwise.
 * @par Messages
 * "ChangeIPAddress Failed", preceded by the entry of the step that failed (a bad argument, no
 * interface of the name BRIVEX_INTERFACE gives can broadcast, an address in use, no
 * acknowledgement).
 * @par Thread
 * any host thread except a callback's; one at a time with _Brivex_ScanNetwork (a second call
 * waits for the first), while opening tests go on meanwhile.
 */
BRIVEX_API bool _Brivex_ChangeIPAddress(const int32_t* MacAddress /* 6 */,
                                        const int32_t* IPAddress /* 4 */,
                                        const int32_t* SubnetMask /* 4 */);

#ifdef __cplusplus
}
#endif

#endif /* BRIVEX_DLLINTERFACE_H */
