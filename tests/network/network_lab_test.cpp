// Discovery, ping and address change against simulated modules on the lab's private
// network. run_lab.sh runs each group in its phase: LabScan and LabPing with the twelve
// ordinary modules, then LabChange, then LabFaults with the two faulty modules added.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "Brivex_DLLInterface.h"
#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/log_capture.h"
#include "Globalfunctions/udp_reply_path.h"
#include "Globalfunctions/udp_services.h"
#include "network/lab_plan.h"
#include "network/lab_script.h"
#include "platform/icmp.h"

namespace {

using lab::Planned;
using testlog::Entry;

lab::Address Sender(const ModuleDescription& r) {
  return {r.SenderAddress[0], r.SenderAddress[1], r.SenderAddress[2], r.SenderAddress[3]};
}
lab::Mac MacOf(const ModuleDescription& r) {
  lab::Mac mac;
  std::copy(std::begin(r.EthernetMac), std::end(r.EthernetMac), mac.begin());
  return mac;
}
std::string Text(const lab::Address& a) {
  return IPAddressToText(a.data());
}

// Checks one record against the module of the plan that its MAC names; returns that index.
int CheckRecord(const ModuleDescription& r) {
  const int index = r.EthernetMac[5];
  const lab::Module m = Planned(index);
  EXPECT_EQ(MacOf(r), m.mac);
  EXPECT_EQ(Sender(r), m.address) << "index " << index;
  EXPECT_EQ(std::string(r.ModuleName, 16), m.name);
  EXPECT_EQ(r.Type, 8);
  EXPECT_EQ(r.Model, m.model);
  EXPECT_EQ(r.VersionMajor, 2);
  EXPECT_EQ(r.VersionMinor, m.version_minor);
  return index;
}

// Asks the lab to give a module's namespace one more address (as the module's own
// network stack would after an address change).
bool AskLabToAssign(int module, const lab::Address& address) {
  return lab::AskLab("--assign", module, Text(address) + "/24");
}

TEST(LabScan, TwelveModulesIntoATableOfTen) {
  testlog::LogCapture log;
  ModuleDescription table[12];
  std::memset(table, 0x5A, sizeof table);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(_Brivex_ScanNetwork(table, 10), 12);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  std::set<int> seen;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    seen.insert(CheckRecord(table[i]));
  }
  EXPECT_EQ(seen.size(), 10u) << "ten different modules";
  for (int i = 10; i < 12; ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&table[i]);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof table[i], [](uint8_t b) { return b == 0x5A; }))
        << "record " << i << " is past the capacity";
  }
  EXPECT_TRUE(log.Entries().empty());
}

TEST(LabScan, EveryModuleAnswersOnceAndNoCapacityStillCounts) {
  ModuleDescription table[16];
  ASSERT_EQ(ScanNetwork(table, 16), 12);
  std::set<int> seen;
  for (int i = 0; i < 12; ++i) seen.insert(CheckRecord(table[i]));
  EXPECT_EQ(seen, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  ModuleDescription untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  ModuleDescription one = untouched;
  EXPECT_EQ(_Brivex_ScanNetwork(&one, 0), 12);
  EXPECT_EQ(std::memcmp(&one, &untouched, sizeof one), 0);
  EXPECT_EQ(_Brivex_ScanNetwork(nullptr, 5), 12);
}

TEST(LabScan, OpeningTestOverTheLabNetwork) {
  InitialTestCapture capture;
  const lab::Module m = Planned(4);
  ASSERT_TRUE(MakeInitialTYPETest(m.address.data(), &capture));
  EXPECT_EQ(capture.Type, 8);
  EXPECT_EQ(capture.Model, 2);
}

// Opening tests on several threads while scans run: every scan still lists all twelve
// modules, every test gets its own module's identity, and a test of an address where
// nobody answers holds back neither the scans nor the other tests.
TEST(LabScan, ScansAndOpeningTestsAtOnce) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> scans_over{false};
  std::atomic<int> wrong{0}, passed{0};
  bool nobody_passed = true;
  std::thread nobody([&] {
    const lab::Address address = lab::Host(lab::kUnassignedHost);
    nobody_passed = MakeInitialTYPETest(address.data(), nullptr);
  });
  std::vector<lab::Module> modules;
  for (int index = 1; index <= lab::kOrdinaryModules; ++index) modules.push_back(Planned(index));
  std::vector<std::thread> testers;
  for (int t = 0; t < 4; ++t) {
    testers.emplace_back([&, t] {
      // Bounded in count as in time; goes round the modules until the scans are over.
      for (int round = 0; round < 200 && !scans_over; ++round) {
        const lab::Module& m =
            modules[static_cast<size_t>((t * 3 + round) % lab::kOrdinaryModules)];
        InitialTestCapture capture;
        if (MakeInitialTYPETest(m.address.data(), &capture) && capture.Type == 8 &&
            capture.Model == m.model)
          ++passed;
        else
          ++wrong;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int scan = 0; scan < 3; ++scan) {
    SCOPED_TRACE(scan);
    ModuleDescription table[16];
    const auto start = Clock::now();
    const int32_t count = ScanNetwork(table, 16);
    EXPECT_EQ(count, 12);
    // A scan ends 200 ms after the last reply; waiting for the silent test would make it
    // two seconds more.
    if (scan == 0) {
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    }
    std::set<int> seen;
    for (int i = 0; i < std::min(count, 12); ++i) seen.insert(CheckRecord(table[i]));
    EXPECT_EQ(seen.size(), 12u);
  }
  scans_over = true;
  for (std::thread& tester : testers) tester.join();
  nobody.join();
  EXPECT_FALSE(nobody_passed);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(passed.load(), 0);
}

TEST(LabPing, OnlyALiveAddressAnswers) {
  const std::string live = Text(Planned(1).address);
  const std::string nobody = Text(lab::Host(lab::kUnassignedHost));
  for (auto kind : {platform::IcmpSocketKind::Automatic, platform::IcmpSocketKind::Datagram,
                    platform::IcmpSocketKind::Raw}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_TRUE(platform::IcmpEcho(live, 3000, kind));
    EXPECT_FALSE(platform::IcmpEcho(nobody, 1200, kind));
  }
  EXPECT_TRUE(PingIPAddress(Planned(2).address.data()));
}

TEST(LabChange, RefusedWhileTheNewAddressAnswersPing) {
  const lab::Module target = Planned(12);
  const lab::Address mask = {255, 255, 255, 0};
  // Another module's address, and the module's own address with only the mask changed.
  for (const lab::Address& taken : {Planned(1).address, target.address}) {
    SCOPED_TRACE(Text(taken));
    testlog::LogCapture log;
    EXPECT_FALSE(_Brivex_ChangeIPAddress(target.mac.data(), taken.data(), mask.data()));
    EXPECT_EQ(
        log.Entries(),
        (std::vector<Entry>{{Text(taken), "The IP address is already in use\t(ChangeIPAddress)"},
                            {"0", "ChangeIPAddress Failed\t(Brivex_ChangeIPAddress)"}}));
  }
  EXPECT_TRUE(MakeInitialTYPETest(target.address.data(), nullptr)) << "the module did not move";
}

TEST(LabChange, ModuleMovesToAFreeAddress) {
  const lab::Module target = Planned(12);
  const lab::Address to = lab::Host(lab::kFreeHost);
  const lab::Address mask = {255, 255, 255, 0};
  testlog::LogCapture log;
  ASSERT_TRUE(_Brivex_ChangeIPAddress(target.mac.data(), to.data(), mask.data()));
  EXPECT_TRUE(log.Entries().empty());

  ASSERT_TRUE(AskLabToAssign(target.index, to));
  // The module binds its new address once the lab has added it (it retries every 100 ms).
  bool answered = false;
  InitialTestCapture capture;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    answered = MakeInitialTYPETest(to.data(), &capture);
  }
  ASSERT_TRUE(answered) << "no answer at " << Text(to);
  EXPECT_EQ(capture.Model, 2);

  ModuleDescription table[16];
  ASSERT_EQ(ScanNetwork(table, 16), 12);
  std::map<int, lab::Address> senders;
  for (int i = 0; i < 12; ++i) senders[table[i].EthernetMac[5]] = Sender(table[i]);
  EXPECT_EQ(senders[target.index], to);
  EXPECT_EQ(senders[1], Planned(1).address);

  log.Clear();
  EXPECT_FALSE(MakeInitialTYPETest(target.address.data(), nullptr)) << "still at the old address";
}

// The scan asks three times: a module answering each request twice, or answering again,
// is listed once; one whose answers are damaged is not listed, each of its answers logged.
TEST(LabFaults, DuplicateListedOnceBadChecksumDropped) {
  testlog::LogCapture log;
  int64_t errors_before;
  {
    std::lock_guard lock(udp::ServiceLock());
    errors_before = udp::ChecksumErrorCount();
  }
  ModuleDescription table[20];
  // 11 ordinary modules at their places, module 12 at its new address, module 13.
  ASSERT_EQ(ScanNetwork(table, 20), 13);
  std::map<int, int> answers;
  for (int i = 0; i < 13; ++i) ++answers[table[i].EthernetMac[5]];
  EXPECT_EQ(answers.size(), 13u);
  EXPECT_EQ(answers[lab::kDuplicateModule], 1);
  EXPECT_EQ(answers.count(lab::kBadChecksumModule), 0u);
  for (int i = 0; i < 13; ++i) {
    if (table[i].EthernetMac[5] == lab::kDuplicateModule) CheckRecord(table[i]);
  }
  std::vector<Entry> expected;
  for (int k = 1; k <= 3; ++k) {
    expected.push_back({Text(Planned(lab::kBadChecksumModule).address),
                        "ChecksumError occurs. Nb of ChecksumError = " +
                            std::to_string(errors_before + k) + "\t(Brivex_SendData_MAINPORT)"});
  }
  EXPECT_EQ(log.Entries(), expected);
}

}  // namespace
