// Library-internal side of the UDP services: the reply path, the scan context, the lock
// that keeps the broadcast operations apart, and the request datagrams.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Globalfunctions/udp_services.h"

namespace udp {

inline constexpr uint16_t kModulePort = 7010;
inline constexpr char kBroadcastAddress[] = "255.255.255.255";

// Held by the scan and the IP change for the whole of their exchange, and by the public
// reply-path entries: it guards the scan context. The unicast queries (AskModule: the
// opening test, the version read) do not take it. Each has a socket of its own, which
// the module answers, and a capture of its own, so they run at once from any number of
// threads, alongside a scan or an IP change as well.
std::mutex& ServiceLock();

// The reply path proper (what AssembleUDP_Data and ReceiveUDP_Data do, without
// locking). Each datagram stands alone and must hold exactly one packet: a datagram
// shorter or longer than the packet its header announces is dropped and counted, so a
// stranger's header can never swallow or misattribute another sender's reply. True when
// the datagram was one packet with a good checksum.
// With `capture` null the items go to the scan context, if one is active, and
// ServiceLock must be held; with a capture, only its TYPE and VERSION fields are
// written and the scan context is never touched (no lock needed).
bool Assemble(const uint8_t* bytes, int count, const std::string& sender,
              InitialTestCapture* capture = nullptr);
void ReadItems(const uint8_t* data, int count, const std::string& sender,
               InitialTestCapture* capture = nullptr);
// Counts a datagram dropped before it reached Assemble (too long for the buffer).
void CountDroppedDatagram();

// Sends `request` (a read) to UDP port 7010 of `host` from a socket of its own and hands
// the first datagram that answers it to Assemble with `capture`. Only the module's
// address and service port can answer, and a whole packet answers only when its first
// item is the first register asked (the module answers in the order asked): another
// request's late answer is skipped. Waits at most wait_ms in all. False when the request
// could not be sent. Needs no lock.
bool AskModule(const std::string& host, const std::vector<uint8_t>& request, int wait_ms,
               InitialTestCapture* capture);

// The discovery scan with its request sent to `destination` (ScanNetwork broadcasts it).
// Ends 200 ms after the last reply, and at the latest kLongestScanMs after it started
// however many datagrams keep coming.
inline constexpr int kLongestScanMs = 2000;
int32_t Scan(const std::string& destination, ModuleDescription* table, int32_t capacity);

// The scan context: present from BeginScan to EndScan, which returns ScanCount. Both
// expect ServiceLock to be held.
void BeginScan(ModuleDescription* table, int32_t capacity);
int32_t EndScan();

// UDP packets with a wrong checksum since load (any thread).
int64_t ChecksumErrorCount();
// Datagrams dropped since load because they were not one whole packet (any thread).
int64_t DroppedDatagramCount();

// The request datagrams, checksum included.
std::vector<uint8_t> ScanRequest();
std::vector<uint8_t> TypeRequest();
std::vector<uint8_t> IPChangeRequest(const int32_t* mac, const int32_t* ip, const int32_t* mask);

}  // namespace udp
