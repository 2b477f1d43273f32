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

// Held by the scan, the IP change and the opening test for the whole of their
// exchange, and by the public reply-path entries.
std::mutex& ServiceLock();

// Everything below expects ServiceLock to be held.

// The reply path proper (what AssembleUDP_Data and ReceiveUDP_Data do, without
// locking). Each datagram stands alone and must hold exactly one packet: a datagram
// shorter or longer than the packet its header announces is dropped and counted, so a
// stranger's header can never swallow or misattribute another sender's reply. True when
// the datagram was one packet with a good checksum.
bool Assemble(const uint8_t* bytes, int count, const std::string& sender);
void ReadItems(const uint8_t* data, int count, const std::string& sender);
// Counts a datagram dropped before it reached Assemble (too long for the buffer).
void CountDroppedDatagram();

// Sends `request` to UDP port 7010 of `host` and hands the first datagram that comes
// back from that address and port to Assemble; datagrams of any other sender are
// ignored. Waits at most wait_ms in all. False when the request could not be sent.
bool AskModule(const std::string& host, const std::vector<uint8_t>& request, int wait_ms);

// The discovery scan with its request sent to `destination` (ScanNetwork broadcasts it).
// Ends 200 ms after the last reply, and at the latest kLongestScanMs after it started
// however many datagrams keep coming.
inline constexpr int kLongestScanMs = 2000;
int32_t Scan(const std::string& destination, ModuleDescription* table, int32_t capacity);

// The scan context: present from BeginScan to EndScan, which returns ScanCount.
void BeginScan(ModuleDescription* table, int32_t capacity);
int32_t EndScan();
// The opening test's capture: zeroed and activated by BeginCapture; EndCapture
// deactivates it and returns what was read.
void BeginCapture();
InitialTestCapture EndCapture();

// UDP packets with a wrong checksum since load.
int64_t ChecksumErrorCount();
// Datagrams dropped since load because they were not one whole packet.
int64_t DroppedDatagramCount();

// The request datagrams, checksum included.
std::vector<uint8_t> ScanRequest();
std::vector<uint8_t> TypeRequest();
std::vector<uint8_t> IPChangeRequest(const int32_t* mac, const int32_t* ip, const int32_t* mask);

}  // namespace udp
