/* Prints the size and the offset and size of every field of the two records of the
 * public header, as JSON, for the Python package's layout test. */
#include <stddef.h>
#include <stdio.h>

#include "Brivex_DLLInterface.h"

/* Works only where an int named first is in scope: while it is nonzero no separator is printed,
   and each use then clears it, so commas fall between fields and not before the first. The null
   pointer inside sizeof is never dereferenced, because sizeof looks only at the type. The
   expansion is two full statements, so uses take no semicolon and cannot stand as the body of an
   if without braces. */
#define FIELD(record, name)                                                        \
  printf("%s\"%s\": [%zu, %zu]", first ? "" : ", ", #name, offsetof(record, name), \
         sizeof(((record*)0)->name));                                              \
  first = 0;

int main(void) {
  int first = 1;
  /* Opens three objects: the outer one, the record and its fields. The size includes padding at
     the end of the struct, so it can be larger than the offset plus size of the last field. */
  printf("{\"RegisterImage\": {\"size\": %zu, \"fields\": {", sizeof(RegisterImage));
  /* The list is kept by hand. A field removed or renamed in the header stops the build here, but a
     field added there is missing from the output until it gets its own line. */
  FIELD(RegisterImage, Type)
  FIELD(RegisterImage, Model)
  FIELD(RegisterImage, TYPEReceived)
  FIELD(RegisterImage, VersionMajor)
  FIELD(RegisterImage, VersionMinor)
  FIELD(RegisterImage, VersionByte0)
  FIELD(RegisterImage, VersionByte1)
  FIELD(RegisterImage, VERSIONReceived)
  FIELD(RegisterImage, RESETCPUSent)
  FIELD(RegisterImage, SAVEUSERPARAMETERSSent)
  FIELD(RegisterImage, RESTOREUSERPARAMETERSSent)
  FIELD(RegisterImage, RESTOREFACTORYPARAMETERSSent)
  FIELD(RegisterImage, SAVEFACTORYPARAMETERSSent)
  FIELD(RegisterImage, VOLTAGE)
  FIELD(RegisterImage, VOLTAGEReceived)
  FIELD(RegisterImage, WARNINGS)
  FIELD(RegisterImage, WARNINGSReceived)
  FIELD(RegisterImage, WARNINGSWritten)
  FIELD(RegisterImage, NBPOWERUP)
  FIELD(RegisterImage, NBPOWERUPReceived)
  FIELD(RegisterImage, TIMEINSERVICE)
  FIELD(RegisterImage, TIMEINSERVICEReceived)
  FIELD(RegisterImage, COMOPTIONS)
  FIELD(RegisterImage, COMOPTIONSReceived)
  FIELD(RegisterImage, COMOPTIONSWritten)
  FIELD(RegisterImage, ETHERNETMAC)
  FIELD(RegisterImage, ETHERNETMACReceived)
  FIELD(RegisterImage, IPADDRESS)
  FIELD(RegisterImage, IPADDRESSReceived)
  FIELD(RegisterImage, IPADDRESSWritten)
  FIELD(RegisterImage, SUBNETMASK)
  FIELD(RegisterImage, SUBNETMASKReceived)
  FIELD(RegisterImage, SUBNETMASKWritten)
  FIELD(RegisterImage, TCPTIMEOUT)
  FIELD(RegisterImage, TCPTIMEOUTReceived)
  FIELD(RegisterImage, TCPTIMEOUTWritten)
  FIELD(RegisterImage, MODULENAME)
  FIELD(RegisterImage, MODULENAMEReceived)
  FIELD(RegisterImage, MODULENAMEWritten)
  FIELD(RegisterImage, RS232CONFIG)
  FIELD(RegisterImage, RS232CONFIGReceived)
  FIELD(RegisterImage, RS232CONFIGWritten)
  FIELD(RegisterImage, I2CSPD)
  FIELD(RegisterImage, I2CSPDReceived)
  FIELD(RegisterImage, I2CSPDWritten)
  FIELD(RegisterImage, TCPCONNECTIONSOPENED)
  FIELD(RegisterImage, TCPCONNECTIONSOPENEDReceived)
  FIELD(RegisterImage, ANALOGINPUTSTHRESHOLD)
  FIELD(RegisterImage, ANALOGINPUTSTHRESHOLDReceived)
  FIELD(RegisterImage, ANALOGINPUTSTHRESHOLDWritten)
  FIELD(RegisterImage, OUTPUTS)
  FIELD(RegisterImage, OUTPUTSReceived)
  FIELD(RegisterImage, OUTPUTSWritten)
  FIELD(RegisterImage, INPUTS)
  FIELD(RegisterImage, INPUTSReceived)
  FIELD(RegisterImage, INPUTVOLTAGEVALUE)
  FIELD(RegisterImage, INPUTVOLTAGEVALUEReceived)
  FIELD(RegisterImage, I2CData)
  FIELD(RegisterImage, I2CLength)
  FIELD(RegisterImage, I2CAskID)
  FIELD(RegisterImage, I2CReceived)
  FIELD(RegisterImage, ScanLength)
  FIELD(RegisterImage, ScanData)
  FIELD(RegisterImage, ScanReceived)
  first = 1;
  /* The two closing braces end the fields and the record but leave the outer object open for this
     second one. The variable first is back at 1 by now, so Type gets no leading comma. */
  printf("}}, \"ModuleDescription\": {\"size\": %zu, \"fields\": {", sizeof(ModuleDescription));
  FIELD(ModuleDescription, Type)
  FIELD(ModuleDescription, Model)
  FIELD(ModuleDescription, VersionMajor)
  FIELD(ModuleDescription, VersionMinor)
  FIELD(ModuleDescription, VersionByte0)
  FIELD(ModuleDescription, VersionByte1)
  FIELD(ModuleDescription, EthernetMac)
  FIELD(ModuleDescription, SenderAddress)
  FIELD(ModuleDescription, ModuleName)
  printf("}}}\n");
  return 0;
}
