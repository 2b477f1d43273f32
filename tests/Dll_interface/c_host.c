/* A host written in C11: the public header compiles as C, its records have the layout
 * the binary interface fixes, and every export links from the shared library. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "Brivex_DLLInterface.h"

/* Compares at compile time, so a moved field stops the build and the message names it. #field
   turns the field's name into text that joins the literal before it. */
#define LAYOUT(field, offset) \
  _Static_assert(offsetof(RegisterImage, field) == (offset), "RegisterImage." #field)
LAYOUT(Type, 0);
LAYOUT(TYPEReceived, 8);
LAYOUT(VersionMajor, 12);
LAYOUT(VERSIONReceived, 28);
LAYOUT(RESETCPUSent, 29);
/* The one-byte flags run on to 33; the next field needs 4-byte alignment, so bytes 34 and 35 are
   padding and VOLTAGE starts at 36. */
LAYOUT(SAVEFACTORYPARAMETERSSent, 33);
LAYOUT(VOLTAGE, 36);
LAYOUT(VOLTAGEReceived, 40);
/* 32 bytes, 41 to 72, with the two flags directly behind. A byte array needs no alignment, so it
   can start at an odd offset. */
LAYOUT(WARNINGS, 41);
LAYOUT(WARNINGSReceived, 73);
LAYOUT(WARNINGSWritten, 74);
LAYOUT(NBPOWERUP, 76);
LAYOUT(NBPOWERUPReceived, 80);
LAYOUT(TIMEINSERVICE, 84);
LAYOUT(TIMEINSERVICEReceived, 88);
LAYOUT(COMOPTIONS, 89);
LAYOUT(COMOPTIONSReceived, 121);
LAYOUT(ETHERNETMAC, 124);
LAYOUT(ETHERNETMACReceived, 148);
LAYOUT(IPADDRESS, 152);
LAYOUT(IPADDRESSReceived, 168);
LAYOUT(SUBNETMASK, 172);
LAYOUT(SUBNETMASKReceived, 188);
LAYOUT(TCPTIMEOUT, 192);
LAYOUT(TCPTIMEOUTReceived, 196);
/* Starts at 198 without padding because it holds bytes; a 4-byte field would have moved on to 200.
   Its 16 bytes end where the Received flag begins. */
LAYOUT(MODULENAME, 198);
LAYOUT(MODULENAMEReceived, 214);
LAYOUT(RS232CONFIG, 216);
LAYOUT(RS232CONFIGReceived, 220);
LAYOUT(I2CSPD, 224);
LAYOUT(I2CSPDReceived, 228);
LAYOUT(TCPCONNECTIONSOPENED, 232);
LAYOUT(TCPCONNECTIONSOPENEDReceived, 236);
LAYOUT(ANALOGINPUTSTHRESHOLD, 240);
LAYOUT(ANALOGINPUTSTHRESHOLDReceived, 244);
LAYOUT(OUTPUTS, 246);
LAYOUT(OUTPUTSReceived, 262);
LAYOUT(OUTPUTSWritten, 263);
LAYOUT(INPUTS, 264);
LAYOUT(INPUTSReceived, 280);
/* 64 bytes of values, 284 to 347, followed by 16 bytes up to I2CData. */
LAYOUT(INPUTVOLTAGEVALUE, 284);
LAYOUT(INPUTVOLTAGEVALUEReceived, 348);
LAYOUT(I2CData, 364);
LAYOUT(I2CLength, 544);
LAYOUT(I2CAskID, 548);
LAYOUT(I2CReceived, 552);
LAYOUT(ScanLength, 556);
/* 127 bytes, 560 to 686, so the flag at 687 is the last byte of the record. */
LAYOUT(ScanData, 560);
LAYOUT(ScanReceived, 687);
/* The offsets alone would not notice a field added at the end. 688 is a multiple of 4, so no
   padding follows the last flag. */
_Static_assert(sizeof(RegisterImage) == 688, "RegisterImage size");
_Static_assert(offsetof(ModuleDescription, EthernetMac) == 24, "ModuleDescription.EthernetMac");
_Static_assert(offsetof(ModuleDescription, SenderAddress) == 48, "ModuleDescription.Sender");
_Static_assert(offsetof(ModuleDescription, ModuleName) == 64, "ModuleDescription.ModuleName");

/* This callback and the two after it do nothing; they give the opens below a non-null function of
   the right type. The void casts keep the compiler from warning about unused parameters. */
static void OnData(void* user, const RegisterImage* registers, ComID id) {
  (void)user, (void)registers, (void)id;
}
static void OnRS232(void* user, int32_t count, ComID id) {
  (void)user, (void)count, (void)id;
}
static void OnEvent(void* user, int32_t state, ComID id) {
  (void)user, (void)state, (void)id;
}

/* Every export by address, so that a missing one fails the link. */
static void (*const kExports[])(void) = {
    (void (*)(void))_Brivex_VersionDLL,
    (void (*)(void))_Brivex_GetLastError,
    (void (*)(void))_Brivex_OpenConnection_MAINPORT,
    (void (*)(void))_Brivex_OpenConnection_RS232,
    (void (*)(void))_Brivex_CloseConnection,
    (void (*)(void))_Brivex_GetStateCommunication,
    (void (*)(void))_Brivex_Read_TYPE,
    (void (*)(void))_Brivex_Read_VERSION,
    (void (*)(void))_Brivex_Read_VOLTAGE,
    (void (*)(void))_Brivex_Read_WARNINGS,
    (void (*)(void))_Brivex_Read_NBPOWERUP,
    (void (*)(void))_Brivex_Read_TIMEINSERVICE,
    (void (*)(void))_Brivex_Read_COMOPTIONS,
    (void (*)(void))_Brivex_Read_ETHERNETMAC,
    (void (*)(void))_Brivex_Read_IPADDRESS,
    (void (*)(void))_Brivex_Read_SUBNETMASK,
    (void (*)(void))_Brivex_Read_TCPTIMEOUT,
    (void (*)(void))_Brivex_Read_MODULENAME,
    (void (*)(void))_Brivex_Read_RS232CONFIG,
    (void (*)(void))_Brivex_Read_I2CSPD,
    (void (*)(void))_Brivex_Read_TCPCONNECTIONSOPENED,
    (void (*)(void))_Brivex_Read_ANALOGINPUTSTHRESHOLD,
    (void (*)(void))_Brivex_Read_OUTPUTS,
    (void (*)(void))_Brivex_Read_INPUTS,
    (void (*)(void))_Brivex_Read_INPUTVOLTAGEVALUE,
    (void (*)(void))_Brivex_Reset_WARNINGS,
    (void (*)(void))_Brivex_Write_COMOPTIONS,
    (void (*)(void))_Brivex_Write_IPADDRESS,
    (void (*)(void))_Brivex_Write_SUBNETMASK,
    (void (*)(void))_Brivex_Write_TCPTIMEOUT,
    (void (*)(void))_Brivex_Write_MODULENAME,
    (void (*)(void))_Brivex_Write_RS232CONFIG,
    (void (*)(void))_Brivex_Write_I2CSPD,
    (void (*)(void))_Brivex_Write_ANALOGINPUTSTHRESHOLD,
    (void (*)(void))_Brivex_Write_OUTPUTS,
    (void (*)(void))_Brivex_Write_RESETCPU,
    (void (*)(void))_Brivex_Write_SAVEUSERPARAMETERS,
    (void (*)(void))_Brivex_Write_RESTOREUSERPARAMETERS,
    (void (*)(void))_Brivex_Write_RESTOREFACTORYPARAMETERS,
    (void (*)(void))_Brivex_Write_SAVEFACTORYPARAMETERS,
    (void (*)(void))_Brivex_SendData_MAINPORT,
    (void (*)(void))_Brivex_SendData_RS232,
    (void (*)(void))_Brivex_GetData_RS232,
    (void (*)(void))_Brivex_Read_AllRegister,
    (void (*)(void))_Brivex_ResetAllRegisterRead,
    (void (*)(void))_Brivex_Read_ALL_INPUTVOLTAGEVALUE,
    (void (*)(void))_Brivex_RepetitiveAskStart,
    (void (*)(void))_Brivex_RepetitiveAskStop,
    (void (*)(void))_Brivex_RepetitiveAskSetTime,
    (void (*)(void))_Brivex_RepetitiveAskReset,
    (void (*)(void))_Brivex_ReadWriteI2C,
    (void (*)(void))_Brivex_ScanI2C,
    (void (*)(void))_Brivex_ScanNetwork,
    (void (*)(void))_Brivex_ChangeIPAddress,
};

/* Counted by Expect and turned into the exit status at the end of main. */
static int failures = 0;

/* Reports and carries on, so a single run shows every failed check. */
static void Expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* Compares the library's last error with the whole expected text. The length is tested first, so
   memcmp reads no further than the expected string, and the buffer needs no terminating zero. */
static int LastErrorIs(const char* expected) {
  char text[256];
  /* Goes in as the capacity of the buffer and comes back as the length of the text. */
  int32_t length = (int32_t)sizeof text;
  _Brivex_GetLastError(text, &length);
  return length == (int32_t)strlen(expected) && memcmp(text, expected, (size_t)length) == 0;
}

int main(void) {
  size_t i;
  /* The addresses in the table make the linker resolve each export; the loop then checks that none
     of them is null at run time. */
  for (i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) Expect(kExports[i] != NULL, "export");

  /* Larger than the 32 characters expected, so a longer version text would show up as a wrong
     length. */
  char version[64];
  int32_t length = (int32_t)sizeof version;
  _Brivex_VersionDLL(version, &length);
  Expect(length == 32 && memcmp(version, "Brivex_DLLInterface_v2.00_021111", 32) == 0, "version");

  /* Arguments cross as C passes them: a bool flag, a float, pointers, the handle last. */
  Expect(!_Brivex_Write_ANALOGINPUTSTHRESHOLD(1.5f, NULL), "threshold refused");
  /* The exact message shows that the handle arrived as null behind the float, and that the name is
     reported without its leading underscore. */
  Expect(LastErrorIs("Pointer on ethernet communication not valid. ComID = NULL"
                     "\t(Brivex_Write_ANALOGINPUTSTHRESHOLD)"),
         "threshold message");
  /* Three kinds of argument in one call: an integer, a bool and the handle. The true comes by way
     of the public header, as this file does not include stdbool.h itself. */
  Expect(!_Brivex_Read_INPUTVOLTAGEVALUE(3, true, NULL), "input refused");

  /* 256 does not fit an address part, so both opens are refused before any network use and the
     program needs no module to run. */
  const int32_t bad_address[4] = {10, 0, 0, 256};
  /* Going through the header's own callback types lets the compiler check that the C functions
     above match them. */
  Data_Received_MAINPORT on_data = OnData;
  Data_Received_RS232 on_rs232 = OnRS232;
  Com_Event on_event = OnEvent;
  ComID id = NULL;
  Expect(!_Brivex_OpenConnection_MAINPORT(bad_address, on_data, NULL, on_event, NULL, &id),
         "open refused");
  /* Checked before the RS-232 open, which would replace the message with its own. */
  Expect(LastErrorIs("Address IP not valid\t(Brivex_OpenConnection_MAINPORT)"), "open message");
  Expect(!_Brivex_OpenConnection_RS232(bad_address, on_rs232, NULL, on_event, NULL, &id),
         "open RS-232 refused");
  /* Neither failed open left a handle behind, so the next two calls work on null: the state is 0
     and the close succeeds. */
  Expect(id == NULL, "handle stays null");
  Expect(_Brivex_GetStateCommunication(id) == 0, "state");
  Expect(_Brivex_CloseConnection(&id), "close");

  /* Declaring both records as variables requires their complete definitions in C, not just
     pointers to them. The memset gives the fields read below known values. */
  ModuleDescription table[1];
  memset(table, 0, sizeof table);
  RegisterImage image;
  memset(&image, 0, sizeof image);
  Expect(image.ScanReceived == false && table[0].Type == 0, "records usable");

  if (failures == 0) printf("C host: all checks passed\n");
  /* A nonzero exit status is what tells a test runner that a check failed; the details have
     already gone to stderr. */
  return failures == 0 ? 0 : 1;
}
