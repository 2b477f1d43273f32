/*
 * Turns the datagrams of modules into register values and builds the requests that ask for them.
 * Assemble checks the length and checksum of one packet and hands its data to ReadItems, which
 * decodes item by item into the caller's capture or, without one, into the table of the scan under
 * way. That scan context is shared and lives from BeginScan to EndScan under ServiceLock. The two
 * public entries at the end take this lock themselves, so a thread already holding it must not
 * call them.
 */
#include "Globalfunctions/udp_reply_path.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <utility>

#include "Commanagement/wire_format.h"
#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/error_log.h"
#include "platform/fork.h"

namespace udp {
namespace {

struct ScanContext {
  bool active = false;
  ModuleDescription* table = nullptr;
  int32_t capacity = 0;
  int32_t count = 0;
  // The modules listed so far, by MAC and sender: the scan asks more than once, and a
  // module that answers again is listed once.
  std::set<std::pair<std::array<uint8_t, 6>, std::string>> listed;
};

// Replaced in a child after fork(): a thread of the parent may have held it then.
std::mutex* g_lock = nullptr;
// Counted by whichever thread's datagram it was: the unicast queries run unlocked.
std::atomic<int64_t> g_checksum_errors{0};
std::atomic<int64_t> g_dropped_datagrams{0};
// Only touched under *g_lock.
ScanContext g_scan;

// In a child after fork() an operation that another thread of the parent was running
// is gone with that thread: its lock and its scan are left behind.
void StartAfreshInForkedChild() {
  // The old mutex is abandoned, not deleted: destroying one that a vanished thread still holds is
  // undefined behaviour.
  g_lock = new std::mutex;
  g_scan = ScanContext{};
}

}  // namespace

std::mutex& ServiceLock() {
  // The static's initializer runs once even when threads race to the first call, so there is one
  // mutex and one fork handler. The pointer is read again on each call because a forked child
  // replaces it.
  static const bool created = [] {
    g_lock = new std::mutex;
    platform::RunInForkedChildren(&StartAfreshInForkedChild);
    return true;
  }();
  (void)created;
  return *g_lock;
}

bool Assemble(const uint8_t* bytes, int count, const std::string& sender,
              InitialTestCapture* capture) {
  if (bytes == nullptr || count <= 0) return false;
  const int framing = wire::kHeaderSize + wire::kChecksumSize;
  // The size test comes first, so the length field at offset 4 is read only from a datagram that
  // can hold the framing. A packet announcing 7 data bytes must be exactly framing + 7 long.
  if (count < framing || wire::Get16(bytes + 4) + framing != count) {
    ++g_dropped_datagrams;
    return false;
  }
  const int n = count - framing;
  if (wire::ComputeChecksum(bytes, wire::kHeaderSize + n) !=
      wire::Get16(bytes + wire::kHeaderSize + n)) {
    // Keeps the value this increment gave, so the logged number stays this error's own while other
    // threads count too.
    const int64_t errors = ++g_checksum_errors;
    WriteErrorLog("ChecksumError occurs. Nb of ChecksumError = " + std::to_string(errors) +
                      "\t(Brivex_SendData_MAINPORT)",
                  sender);
    return false;
  }
  if (n > 0) ReadItems(bytes + wire::kHeaderSize, n, sender, capture);
  return true;
}

void CountDroppedDatagram() {
  ++g_dropped_datagrams;
}

void ReadItems(const uint8_t* data, int count, const std::string& sender,
               InitialTestCapture* capture) {
  if (data == nullptr) return;
  // Values gathered from the items so far; a scan record is filled from them when the MAC is met,
  // and a register not yet seen stays zero.
  wire::TypeValue type{0, 0};
  wire::VersionValue version{0, 0, 0, 0};
  uint8_t name[16] = {};
  int at = 0;
  while (at < count) {
    const uint8_t address = data[at];
    const int size = wire::RegisterSize(address);
    const bool known = address == wire::TYPE || address == wire::VERSION ||
                       address == wire::ETHERNETMAC || address == wire::MODULENAME;
    // Without a known size the next item cannot be found, so reading ends here; values already
    // written to the capture stay.
    if (!known) {
      WriteErrorLog("Receive unknown module gegister\t(ReceiveUDP_Data)", sender);
      return;
    }
    // With 16 bytes of data, an item at 10 with a 6-byte value would end at 17, so it is not read.
    if (at + 1 + size > count) return;  // the value runs past the data
    const uint8_t* value = data + at + 1;
    at += 1 + size;
    switch (address) {
      case wire::TYPE:
        type = wire::DecodeType(value);
        if (capture != nullptr) {
          capture->Type = type.type;
          capture->Model = type.model;
        }
        break;
      case wire::VERSION:
        version = wire::DecodeVersion(value);
        if (capture != nullptr) {
          capture->VersionMajor = version.major;
          capture->VersionMinor = version.minor;
          capture->VersionByte0 = version.byte0;
          capture->VersionByte1 = version.byte1;
        }
        break;
      case wire::MODULENAME:
        std::memcpy(name, value, sizeof name);
        break;
      default: {  // ETHERNETMAC
        // A query's reply never lands in a scan's table, even one under way meanwhile.
        if (capture != nullptr || !g_scan.active) break;
        std::array<uint8_t, 6> mac;
        std::copy(value, value + 6, mac.begin());
        // The key is MAC and sender together: the same MAC answering from a second address gets a
        // record of its own.
        if (!g_scan.listed.emplace(mac, sender).second) break;
        if (g_scan.table != nullptr && g_scan.count < g_scan.capacity) {
          ModuleDescription& record = g_scan.table[g_scan.count];
          record.Type = type.type;
          record.Model = type.model;
          record.VersionMajor = version.major;
          record.VersionMinor = version.minor;
          record.VersionByte0 = version.byte0;
          record.VersionByte1 = version.byte1;
          for (int k = 0; k < 6; ++k) record.EthernetMac[k] = value[k];
          std::fill(std::begin(record.SenderAddress), std::end(record.SenderAddress), 0);
          IPTextToAddress(sender, record.SenderAddress);
          std::memcpy(record.ModuleName, name, sizeof record.ModuleName);
        }
        // Counts modules beyond the table as well: with capacity 2 and 5 modules answering, 2
        // records are filled and the count is 5.
        ++g_scan.count;
        break;
      }
    }
  }
}

void BeginScan(ModuleDescription* table, int32_t capacity) {
  g_scan = ScanContext{true, table, capacity, 0, {}};
}

int32_t EndScan() {
  // Read before the reset. A second call returns 0 and does no harm, which Scan relies on: its
  // guard calls this again after the return value is taken.
  int32_t count = g_scan.count;
  g_scan = ScanContext{};
  return count;
}

int64_t ChecksumErrorCount() {
  return g_checksum_errors;
}

int64_t DroppedDatagramCount() {
  return g_dropped_datagrams;
}

std::vector<uint8_t> ScanRequest() {
  // ETHERNETMAC has to stay last: modules answer in the order asked, and ReadItems writes the
  // record on reaching the MAC, so a register asked after it would be missing there.
  const uint8_t items[] = {wire::TYPE, wire::VERSION, wire::MODULENAME, wire::ETHERNETMAC};
  return wire::BuildFrame(wire::kReadRequest, 0, items);
}

std::vector<uint8_t> TypeRequest() {
  const uint8_t items[] = {wire::TYPE};
  return wire::BuildFrame(wire::kReadRequest, 0, items);
}

std::vector<uint8_t> IPChangeRequest(const int32_t* mac, const int32_t* ip, const int32_t* mask) {
  std::vector<uint8_t> data;
  // The casts keep the low byte only, so 256 would go out as 0; callers check pointers and values
  // beforehand, as ChangeIPAddress does.
  for (int i = 0; i < 6; ++i) data.push_back(static_cast<uint8_t>(mac[i]));
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(ip[i]));
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(mask[i]));
  return wire::BuildFrame(wire::kIPChangeRequest, 1, data);
}

}  // namespace udp

bool AssembleUDP_Data(const uint8_t* bytes, int count, const std::string& sender) {
  std::lock_guard lock(udp::ServiceLock());
  udp::Assemble(bytes, count, sender);
  return count != 0;
}

void ReceiveUDP_Data(const uint8_t* data, int count, const std::string& sender) {
  std::lock_guard lock(udp::ServiceLock());
  udp::ReadItems(data, count, sender);
}
