// Connectionless services on UDP port 7010: discovery, address change (with an ICMP
// check that the new address is free) and the opening test. Discovery and address change
// broadcast, and run one at a time (a library-wide lock); the opening test and the
// version read ask one module from a socket of their own, into a capture of their own,
// and run at once from any number of threads.
#pragma once

#include <cstdint>
#include <string>

#include "Brivex_DLLInterface.h"

// The module identity read by the opening test.
struct InitialTestCapture {
  int32_t Type = 0;
  int32_t Model = 0;
  int32_t VersionMajor = 0;
  int32_t VersionMinor = 0;
  int32_t VersionByte0 = 0;
  int32_t VersionByte1 = 0;
};

// Asks the address for its TYPE over UDP and accepts only a compatible module
// (type 8, model 0 or 2). On true, *capture (if not null) holds the identity read.
// On false the reason has been logged.
bool MakeInitialTYPETest(const int32_t* address, InitialTestCapture* capture);

// Reads the module's VERSION over UDP into the version fields of *identity (the opening
// test reads TYPE only). False, with nothing logged and *identity untouched, when no
// VERSION came back.
bool ReadModuleVERSION(const int32_t* address, InitialTestCapture* identity);

// Broadcast discovery: returns how many modules answered; fills at most `capacity`
// records of `table` in arrival order.
int32_t ScanNetwork(ModuleDescription* table, int32_t capacity);

// Gives the module with this MAC (6 values) a new address and mask (4 values each),
// after checking by ping that the new address is free. False (logged) on failure.
bool ChangeIPAddress(const int32_t* mac, const int32_t* ip, const int32_t* mask);

// True when the address answered an ICMP echo within 5000 ms.
bool PingIPAddress(const int32_t* address);

// The shared reply path.
bool AssembleUDP_Data(const uint8_t* bytes, int count, const std::string& sender);
void ReceiveUDP_Data(const uint8_t* data, int count, const std::string& sender);
