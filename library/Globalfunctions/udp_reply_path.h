// Library-internal side of the UDP services: the shared reply state (reassembler,
// scan context, opening-test capture), the lock that keeps the three operations
// apart, and the request datagrams.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Globalfunctions/udp_services.h"

namespace udp {

inline constexpr uint16_t kModulePort = 7010;
inline constexpr char kBroadcastAddress[] = "255.255.255.255";
inline constexpr int kPacketBufferSize = 65000;

// Held by the scan, the IP change and the opening test for the whole of their
// exchange, and by the public reply-path entries.
std::mutex& ServiceLock();

// Everything below expects ServiceLock to be held.

// Forgets a partly collected packet.
void ResetReassembler();
// The reply path proper (what AssembleUDP_Data and ReceiveUDP_Data do, without locking).
bool Assemble(const uint8_t* bytes, int count, const std::string& sender);
void ReadItems(const uint8_t* data, int count, const std::string& sender);

// The scan context: present from BeginScan to EndScan, which returns ScanCount.
void BeginScan(ModuleDescription* table, int32_t capacity);
int32_t EndScan();
// The opening test's capture: zeroed and activated by BeginCapture; EndCapture
// deactivates it and returns what was read.
void BeginCapture();
InitialTestCapture EndCapture();

// UDP packets with a wrong checksum since load.
int64_t ChecksumErrorCount();

// The request datagrams, checksum included.
std::vector<uint8_t> ScanRequest();
std::vector<uint8_t> TypeRequest();
std::vector<uint8_t> IPChangeRequest(const int32_t* mac, const int32_t* ip, const int32_t* mask);

}  // namespace udp
