/*
 * Brivex_DLLInterface: device-access library for the Brivex Ethernet I/O module.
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
 * _Brivex_GetLastError, and an entry in "Error_Brivex_DLLInterface.log" beside
 * the library file.
 */
#ifndef BRIVEX_DLLINTERFACE_H
#define BRIVEX_DLLINTERFACE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BRIVEX_API __attribute__((visibility("default")))
#else
#define BRIVEX_API
#endif

/* Connection handle: opaque, null means "no connection". */
typedef void* ComID;

/* Decoded register values of one connection, handed to Data_Received_MAINPORT.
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

/* One module found by _Brivex_ScanNetwork. */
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

/* Callbacks. UserData is the context value given at open time, handed back unchanged. */
typedef void (*Data_Received_MAINPORT)(void* UserData, const RegisterImage* Registers, ComID Id);
typedef void (*Data_Received_RS232)(void* UserData, int32_t ByteCount, ComID Id);
/* State: 1 connected, 0 disconnected, 2 socket error. */
typedef void (*Com_Event)(void* UserData, int32_t State, ComID Id);

/* Library-wide. Text results: *Length holds the capacity on entry and the copied
 * length on return; no terminating zero is written. */
BRIVEX_API void _Brivex_VersionDLL(char* Buffer, int32_t* Length);
BRIVEX_API void _Brivex_GetLastError(char* Buffer, int32_t* Length);

/* Connections. IPAddress: four integers, most significant first. */
BRIVEX_API bool _Brivex_OpenConnection_MAINPORT(const int32_t* IPAddress,
                                                Data_Received_MAINPORT DataReceived,
                                                void* DataUserData, Com_Event ComEvent,
                                                void* ComEventUserData, ComID* Id);
BRIVEX_API bool _Brivex_OpenConnection_RS232(const int32_t* IPAddress,
                                             Data_Received_RS232 DataReceived, void* DataUserData,
                                             Com_Event ComEvent, void* ComEventUserData, ComID* Id);
BRIVEX_API bool _Brivex_CloseConnection(ComID* Id);
/* 0 closed, 1 opened, 2 error, 3 opening, 4 closing. */
BRIVEX_API int32_t _Brivex_GetStateCommunication(ComID Id);

/* Register reads: mark the register; it travels with the next _Brivex_SendData_MAINPORT,
 * or every polling period when Repetitive is true. */
BRIVEX_API bool _Brivex_Read_TYPE(ComID Id);
BRIVEX_API bool _Brivex_Read_VERSION(ComID Id);
BRIVEX_API bool _Brivex_Read_VOLTAGE(bool Repetitive, ComID Id);
BRIVEX_API bool _Brivex_Read_WARNINGS(bool Repetitive, ComID Id);
BRIVEX_API bool _Brivex_Read_NBPOWERUP(ComID Id);
BRIVEX_API bool _Brivex_Read_TIMEINSERVICE(ComID Id);
BRIVEX_API bool _Brivex_Read_COMOPTIONS(ComID Id);
BRIVEX_API bool _Brivex_Read_ETHERNETMAC(ComID Id);
BRIVEX_API bool _Brivex_Read_IPADDRESS(ComID Id);
BRIVEX_API bool _Brivex_Read_SUBNETMASK(ComID Id);
BRIVEX_API bool _Brivex_Read_TCPTIMEOUT(ComID Id);
BRIVEX_API bool _Brivex_Read_MODULENAME(ComID Id);
BRIVEX_API bool _Brivex_Read_RS232CONFIG(ComID Id);
BRIVEX_API bool _Brivex_Read_I2CSPD(ComID Id);
BRIVEX_API bool _Brivex_Read_TCPCONNECTIONSOPENED(ComID Id);
BRIVEX_API bool _Brivex_Read_ANALOGINPUTSTHRESHOLD(ComID Id);
BRIVEX_API bool _Brivex_Read_OUTPUTS(ComID Id);
BRIVEX_API bool _Brivex_Read_INPUTS(bool Repetitive, ComID Id);
BRIVEX_API bool _Brivex_Read_INPUTVOLTAGEVALUE(int32_t InputNb, bool Repetitive, ComID Id);

/* Register writes: store the value and mark the register. */
BRIVEX_API bool _Brivex_Reset_WARNINGS(ComID Id);
BRIVEX_API bool _Brivex_Write_COMOPTIONS(const uint8_t* ComOpt /* 32 bytes */, ComID Id);
BRIVEX_API bool _Brivex_Write_IPADDRESS(const int32_t* IPAdd /* 4 */, ComID Id);
BRIVEX_API bool _Brivex_Write_SUBNETMASK(const int32_t* SubnetMask /* 4 */, ComID Id);
BRIVEX_API bool _Brivex_Write_TCPTIMEOUT(int32_t Value /* 0..255 */, ComID Id);
BRIVEX_API bool _Brivex_Write_MODULENAME(const char* Name /* 16 bytes */, ComID Id);
BRIVEX_API bool _Brivex_Write_RS232CONFIG(int32_t Value /* 0..7, 128..135 */, ComID Id);
BRIVEX_API bool _Brivex_Write_I2CSPD(int32_t Value /* 24 or 99 */, ComID Id);
BRIVEX_API bool _Brivex_Write_ANALOGINPUTSTHRESHOLD(float Value /* -12.0..12.0 */, ComID Id);
BRIVEX_API bool _Brivex_Write_OUTPUTS(const uint8_t* Outputs /* 16 bytes */, ComID Id);

/* Module commands. */
BRIVEX_API bool _Brivex_Write_RESETCPU(ComID Id);
BRIVEX_API bool _Brivex_Write_SAVEUSERPARAMETERS(ComID Id);
BRIVEX_API bool _Brivex_Write_RESTOREUSERPARAMETERS(ComID Id);
BRIVEX_API bool _Brivex_Write_RESTOREFACTORYPARAMETERS(ComID Id);
BRIVEX_API bool _Brivex_Write_SAVEFACTORYPARAMETERS(ComID Id);

/* Sending and raw data. */
BRIVEX_API bool _Brivex_SendData_MAINPORT(ComID Id);
BRIVEX_API bool _Brivex_SendData_RS232(const uint8_t* DataBuf, int32_t Length, ComID Id);
BRIVEX_API bool _Brivex_GetData_RS232(uint8_t* DataBuf, int32_t* Length, ComID Id);

/* Groups of reads. */
BRIVEX_API bool _Brivex_Read_AllRegister(ComID Id);
BRIVEX_API bool _Brivex_ResetAllRegisterRead(ComID Id);
BRIVEX_API bool _Brivex_Read_ALL_INPUTVOLTAGEVALUE(bool Repetitive, ComID Id);

/* Repetitive polling (period 100 ms until set). */
BRIVEX_API bool _Brivex_RepetitiveAskStart(ComID Id);
BRIVEX_API bool _Brivex_RepetitiveAskStop(ComID Id);
BRIVEX_API bool _Brivex_RepetitiveAskSetTime(int32_t TimeMiliSec, ComID Id);
BRIVEX_API bool _Brivex_RepetitiveAskReset(ComID Id);

/* I2C. */
BRIVEX_API bool _Brivex_ReadWriteI2C(const uint8_t* DataBuf, int32_t DataLength, bool Repetitive,
                                     int32_t AskID, ComID Id);
BRIVEX_API bool _Brivex_ScanI2C(ComID Id);

/* Network, without a connection. */
BRIVEX_API int32_t _Brivex_ScanNetwork(ModuleDescription* Table, int32_t Capacity);
BRIVEX_API bool _Brivex_ChangeIPAddress(const int32_t* MacAddress /* 6 */,
                                        const int32_t* IPAddress /* 4 */,
                                        const int32_t* SubnetMask /* 4 */);

#ifdef __cplusplus
}
#endif

#endif /* BRIVEX_DLLINTERFACE_H */
