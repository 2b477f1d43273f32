// The simulated module's main port, over real sockets: reads, writes, commands, I2C,
// frame reassembly and several clients.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "sim_test_util.h"

namespace brivex::test {
namespace {

// The four IPADDRESS bytes of a dotted address.
Bytes AddressBytes(const std::string& address) {
  int a = 0, b = 0, c = 0, d = 0;
  // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. A text
  // that does not parse leaves zeros in the missing parts.
  EXPECT_EQ(std::sscanf(address.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d), 4) << address;
  return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
          static_cast<uint8_t>(d)};
}

TEST(SimMainPort, ReadTypeGivesTheWorkedAnswer) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  // The request is function code 0x0021, id 0, length 1, the address of TYPE and the checksum:
  // 0x0021 + 0x0001 = 0x0022, and its complement is 0xFFDD.
  EXPECT_EQ(s.Exchange({0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xDD}),
            (Bytes{0x00, 0x23, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x08, 0x00, 0x00, 0xF7, 0xD7}));
  EXPECT_EQ(s.module->GetCounters().Frames(wire::kReadRequest), 1);
}

TEST(SimMainPort, ReadAnswersEveryAskedItemInTheOrderAsked) {
  sim::Options options;
  options.identity.model = 2;
  options.identity.version = {1, 0, 2, 3};
  auto s = MainPortSession::Open(options);
  ASSERT_TRUE(s.ok());
  // Analog input k sits at address 48 + k, so 48 + 3 asks for input 3. The list is out of address
  // order on purpose of the check below, which compares positions.
  const Bytes asked = {
      wire::INPUTS,    48 + 3,           wire::ETHERNETMAC, wire::TYPE,
      wire::IPADDRESS, wire::VOLTAGE,    wire::VERSION,     wire::TCPCONNECTIONSOPENED,
      wire::NBPOWERUP, wire::SUBNETMASK, wire::MODULENAME};
  const auto items = Items(Payload(s.Read(asked)));
  // Has to stop the test on a mismatch, since the lines below index items up to 10.
  ASSERT_EQ(items.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(items[i].address, asked[i]) << i;

  EXPECT_EQ(items[1].data.size(), 4u);  // INPUTVOLTAGEVALUE items are 5 bytes
  EXPECT_EQ(items[2].data, (Bytes{0x00, 0x50, 0xC2, 0x12, 0x34, 0x56}));
  EXPECT_EQ(items[3].data, (Bytes{0x00, 0x08, 0x00, 0x02}));
  EXPECT_EQ(items[4].data, AddressBytes(s.module->Address()));
  const float volts = wire::DecodeFixed(items[5].data.data());
  EXPECT_GT(volts, 23.0f);
  EXPECT_LT(volts, 25.0f);
  EXPECT_EQ(items[6].data, (Bytes{1, 0, 2, 3}));
  EXPECT_EQ(items[7].data, Bytes{1});  // this connection
  // The count starts at 1 because starting the module is itself a power-up; a reset adds the next.
  EXPECT_EQ(items[8].data, (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(items[9].data, (Bytes{255, 255, 255, 0}));
  // Only the first 10 characters are compared; how the rest of the 16-byte name is filled is left
  // open here.
  EXPECT_EQ(std::string(items[10].data.begin(), items[10].data.begin() + 10), "BRIVEX-SIM");
}

TEST(SimMainPort, ReadOfEveryRegisterIsOneAnswerOf176Bytes) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  Bytes all;
  // Registers with Command access are triggers without a value, so they are left out; a read that
  // names one, like RESETCPU below, gets no item for it.
  for (const auto& r : wire::RegisterMap())
    if (r.access != wire::Access::Command) all.push_back(r.address);
  const Bytes answer = s.Read(all);
  // 6 header bytes, 2 checksum bytes and 168 of payload: 34 address bytes plus 134 data bytes. A
  // register added to the map changes both this number and the 34 below.
  EXPECT_EQ(answer.size(), 176u);
  EXPECT_EQ(Items(Payload(answer)).size(), 34u);
  // Addresses that cannot be read are skipped.
  EXPECT_EQ(Payload(s.Read({9, wire::RESETCPU, 200})), Bytes{});
}

TEST(SimMainPort, WrittenRegistersReadBack) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  // Each value must have exactly the width of its register. The payload holds no lengths, so one
  // byte too many or too few would shift the items after it. The module name fills its 16 bytes
  // and has no terminator.
  const std::vector<std::pair<uint8_t, Bytes>> writes = {
      {wire::WARNINGS, {0x80, 0x00, 0x00, 0x01}},
      {wire::COMOPTIONS, {0x00, 0x01, 0x02, 0x03}},
      {wire::IPADDRESS, {10, 1, 2, 3}},
      {wire::SUBNETMASK, {255, 255, 0, 0}},
      {wire::TCPTIMEOUT, {30}},
      {wire::MODULENAME,
       {'P', 'U', 'M', 'P', '-', 'R', 'O', 'O', 'M', '-', '1', '6', 'C', 'H', 'A', 'R'}},
      {wire::RS232CONFIG, {7}},
      {wire::I2CSPD, {3}},
      {wire::ANALOGINPUTSTHRESHOLD, {0xFF, 0xFF, 0x80, 0x00}},
      {wire::OUTPUTS, {0x02, 0x01}},
  };
  Bytes payload, addresses;
  for (const auto& [address, data] : writes) {
    payload.push_back(address);
    payload.insert(payload.end(), data.begin(), data.end());
    addresses.push_back(address);
  }
  // IPADDRESS is among the registers written, yet the reads below go over the same connection: the
  // write changes the register and leaves the sockets where they are.
  const Bytes answer = s.Exchange(Frame(wire::kWriteRequest, payload));
  EXPECT_TRUE(ChecksumGood(answer));
  // A write is answered under the code of its request, 0x0022, unlike a read, where 0x0021 is
  // answered by 0x0023.
  EXPECT_EQ(wire::Get16(answer.data()), wire::kWriteRequest);
  EXPECT_EQ(Payload(answer), addresses);  // the write answer lists what was written

  // The address list serves twice, as the expected write answer above and as the read request
  // here, so items[i] lines up with writes[i].
  const auto items = Items(Payload(s.Read(addresses)));
  ASSERT_EQ(items.size(), writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(items[i].address, writes[i].first);
    EXPECT_EQ(items[i].data, writes[i].second) << wire::FindRegister(writes[i].first)->name;
  }

  // The worked write of TCPTIMEOUT = 50; writes to read-only registers are ignored.
  s.Exchange({0x00, 0x22, 0x00, 0x00, 0x00, 0x02, 0x14, 0x32, 0xEB, 0xA9});
  // In the frame above 0x14 is the register address and 0x32 is 50; 0x0022 + 0x0002 + 0x1432 =
  // 0x1456, whose complement is the checksum 0xEBA9.
  EXPECT_EQ(s.ReadOne(wire::TCPTIMEOUT), Bytes{50});
  const Bytes ignored = s.Exchange(Frame(wire::kWriteRequest, {wire::TYPE, 1, 2, 3, 4}));
  // The write is still answered, but the list of written registers is empty.
  EXPECT_EQ(Payload(ignored), Bytes{});
  EXPECT_EQ(s.ReadOne(wire::TYPE), (Bytes{0, 8, 0, 0}));
}

TEST(SimMainPort, ParameterCommandsSaveAndRestore) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("brivex_sim_state_" + std::to_string(::getpid()) + ".txt");
  // The process id keeps parallel runs apart, but ids are reused. A file left behind by an earlier
  // run would replace the factory values this test starts from.
  std::filesystem::remove(file);
  sim::Options options;
  options.state_file = file.string();
  // A command is a write request that names the register and brings no data.
  auto command = [](uint8_t c) { return Frame(wire::kWriteRequest, {c}); };
  {
    auto s = MainPortSession::Open(options);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.ReadOne(wire::TCPTIMEOUT), Bytes{60});  // factory value
    s.Exchange(Frame(wire::kWriteRequest, {wire::TCPTIMEOUT, 11}));
    EXPECT_EQ(Payload(s.Exchange(command(wire::SAVEUSERPARAMETERS))),
              Bytes{wire::SAVEUSERPARAMETERS});
    // 22 is written but not saved, so the restore must bring back 11. The same pattern follows for
    // the factory set: 33 is saved, 44 is only live, and the restore gives 33.
    s.Exchange(Frame(wire::kWriteRequest, {wire::TCPTIMEOUT, 22}));
    s.Exchange(command(wire::RESTOREUSERPARAMETERS));
    EXPECT_EQ(s.ReadOne(wire::TCPTIMEOUT), Bytes{11});
    s.Exchange(command(wire::RESTOREFACTORYPARAMETERS));
    EXPECT_EQ(s.ReadOne(wire::TCPTIMEOUT), Bytes{60});
    s.Exchange(Frame(wire::kWriteRequest, {wire::TCPTIMEOUT, 33}));
    s.Exchange(command(wire::SAVEFACTORYPARAMETERS));
    s.Exchange(Frame(wire::kWriteRequest, {wire::TCPTIMEOUT, 44}));
    s.Exchange(command(wire::RESTOREFACTORYPARAMETERS));
    EXPECT_EQ(s.ReadOne(wire::TCPTIMEOUT), Bytes{33});
  }
  {
    // A new module on the same file powers up with the saved user parameters.
    auto s = MainPortSession::Open(options);
    // The first session ended with its block, so what is read here can only come from the file. It
    // holds both sets apart: 11 for the user and 33 for the factory.
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.ReadOne(wire::TCPTIMEOUT), Bytes{11});
    s.Exchange(command(wire::RESTOREFACTORYPARAMETERS));
    EXPECT_EQ(s.ReadOne(wire::TCPTIMEOUT), Bytes{33});
  }
  std::filesystem::remove(file);
}

TEST(SimMainPort, ResetCpuAnswersThenDropsEveryConnectionAndCountsAPowerUp) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  // A second connection on another port, so that the reset can be seen to drop more than the main
  // port's clients.
  auto bridge = TcpClient::Connect(s.module->Address(), sim::kRs232Port);
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(s.ReadOne(wire::NBPOWERUP), (Bytes{0, 0, 0, 1}));
  // Not saved: lost at reset. The written address never moved the sockets, so after the
  // reboot the network registers report the bound address again.
  const Bytes written =
      s.Exchange(Frame(wire::kWriteRequest, {wire::TCPTIMEOUT, 99, wire::IPADDRESS, 10, 1, 2, 3,
                                             wire::SUBNETMASK, 255, 0, 0, 0}));
  EXPECT_EQ(Payload(written), (Bytes{wire::TCPTIMEOUT, wire::IPADDRESS, wire::SUBNETMASK}));

  const Bytes answer = s.Exchange({0x00, 0x22, 0x00, 0x00, 0x00, 0x01, 0x02, 0xFD, 0xDC});
  EXPECT_EQ(Payload(answer), Bytes{wire::RESETCPU});
  // Exchange has already read the answer at this point, which fixes the order: first the answer,
  // then the close.
  EXPECT_TRUE(s.client->WaitClosed(3000ms));
  EXPECT_TRUE(bridge->WaitClosed(3000ms));
  // One for the start of the module and one for the reset.
  EXPECT_EQ(s.module->GetCounters().power_ups, 2);

  auto again = TcpClient::Connect(s.module->Address(), sim::kMainPort);
  ASSERT_NE(again, nullptr);
  // The old connection is gone, so the session gets the new one; ReadOne would otherwise use a
  // closed socket.
  s.client = std::move(again);
  EXPECT_EQ(s.ReadOne(wire::NBPOWERUP), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(s.ReadOne(wire::TCPTIMEOUT), Bytes{60});
  EXPECT_EQ(s.ReadOne(wire::IPADDRESS), AddressBytes(s.module->Address()));
  EXPECT_EQ(s.ReadOne(wire::SUBNETMASK), (Bytes{255, 255, 255, 0}));
}

TEST(SimMainPort, TimeInServiceCountsUpAndNeverBack) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  // Checks the length before decoding, so a short answer gives a failed expectation and 0 instead
  // of a read past the end of the data.
  auto seconds = [&] {
    const Bytes data = s.ReadOne(wire::TIMEINSERVICE);
    EXPECT_EQ(data.size(), 4u);
    return data.size() == 4 ? wire::Get32(data.data()) : 0u;
  };
  const uint32_t first = seconds();
  uint32_t last = first;
  // Seconds since start: it must step within a few seconds, even on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Ends at the first step of the counter. Otherwise the 5 s deadline comes before the 200 rounds,
  // whose sleeps alone add up to 10 s.
  for (int i = 0; i < 200 && last == first && std::chrono::steady_clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(50ms);
    const uint32_t now = seconds();
    EXPECT_GE(now, last);
    last = now;
  }
  EXPECT_GT(last, first);
  // The loop lasts about 5 s at most, so a rise of 10 or more would mean the counter does not run
  // in seconds.
  EXPECT_LT(last, first + 10);
  EXPECT_GE(seconds(), last);
}

TEST(SimMainPort, FramesOfOneBufferAreAnsweredInOneSend) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  // The worked slot: read IPADDRESS, then write TCPTIMEOUT = 30.
  ASSERT_TRUE(s.client->Send({0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x12, 0xED, 0xDD,  //
                              0x00, 0x22, 0x00, 0x00, 0x00, 0x02, 0x14, 0x1E, 0xEB, 0xBD}));
  ASSERT_TRUE(
      s.module->WaitFor([](const sim::Counters& c) { return c.main_answers_sent >= 1; }, 3000ms));
  // A single read must return both answers. The wait above makes sure the send has happened, so a
  // missing second frame is not just a late one.
  const auto chunk = s.client->ReadOnce(3000ms);
  ASSERT_TRUE(chunk.has_value());
  // Both frames have 6 header and 2 checksum bytes, around a 5-byte item in the first and a 1-byte
  // address in the second. The second therefore starts at offset 13.
  ASSERT_EQ(chunk->size(), 13u + 9u);  // read answer with one IPADDRESS item, write answer
  EXPECT_EQ(wire::Get16(chunk->data()), wire::kReadAnswer);
  EXPECT_EQ(wire::Get16(chunk->data() + 13), wire::kWriteRequest);
  // The counter counts sends and not frames: two answers in one send make 1.
  EXPECT_EQ(s.module->GetCounters().main_answers_sent, 1);
  EXPECT_EQ(s.ReadOne(wire::TCPTIMEOUT), Bytes{30});
}

TEST(SimMainPort, FrameSplitAcrossSendsIsAnsweredWhenComplete) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  const Bytes request = Frame(wire::kReadRequest, {wire::TYPE, wire::VERSION});
  // The cut falls inside the 6-byte header, before the length at offset 4, so the module cannot
  // yet know how long the frame will be and has to keep the bytes.
  ASSERT_TRUE(s.client->Send(Bytes(request.begin(), request.begin() + 4)));
  ASSERT_TRUE(s.module->WaitFor([](const sim::Counters& c) { return c.main_clients_accepted == 1; },
                                3000ms));
  EXPECT_FALSE(s.client->ReadOnce(200ms).has_value());
  ASSERT_TRUE(s.client->Send(Bytes(request.begin() + 4, request.end())));
  const auto answer = s.client->ReadFrame(3000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Items(Payload(*answer)).size(), 2u);
}

TEST(SimMainPort, BadChecksumFrameIsDroppedAndCounted) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  Bytes bad = Frame(wire::kReadRequest, {wire::TYPE});
  // Flips one bit of the checksum and leaves the length intact, so the module can still find where
  // the good frame behind it begins.
  bad.back() ^= 1;
  const Bytes good = Frame(wire::kReadRequest, {wire::VERSION});
  const Bytes answer = s.Exchange(Concat(bad, good));
  EXPECT_EQ(Items(Payload(answer)).at(0).address, wire::VERSION);
  EXPECT_EQ(s.module->GetCounters().bad_checksum_frames, 1);
  // One answer has been read for two frames; this makes sure that no late answer to the bad one
  // follows.
  EXPECT_FALSE(s.client->ReadOnce(100ms).has_value());
}

TEST(SimMainPort, SeveralClientsAtOnce) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(TcpClient::Connect(module->Address(), sim::kMainPort));
    ASSERT_NE(clients.back(), nullptr);
  }
  // A connect can succeed before the module has accepted the connection. Without this wait the
  // first client could read a count below 4.
  ASSERT_TRUE(
      module->WaitFor([](const sim::Counters& c) { return c.open_connections == 4; }, 3000ms));
  for (auto& c : clients)
    ASSERT_TRUE(c->Send(Frame(wire::kReadRequest, {wire::TCPCONNECTIONSOPENED})));
  for (auto& c : clients) {
    const auto answer = c->ReadFrame(3000ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Payload(*answer), (Bytes{wire::TCPCONNECTIONSOPENED, 4}));
  }
  clients.clear();
  EXPECT_TRUE(
      module->WaitFor([](const sim::Counters& c) { return c.open_connections == 0; }, 3000ms));
  // This counter keeps adding up and does not fall when clients leave, unlike open_connections.
  EXPECT_EQ(module->GetCounters().main_clients_accepted, 4);
}

TEST(SimMainPort, InputsMoveUntilFrozen) {
  auto module = StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  const Bytes first_inputs = module->RegisterBytes(wire::INPUTS);
  const Bytes first_analog = module->RegisterBytes(48);
  bool inputs_moved = false, analog_moved = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!(inputs_moved && analog_moved) && std::chrono::steady_clock::now() < deadline) {
    // Once seen, a change is remembered, because the pattern may come back to its first value
    // before the other one has moved.
    inputs_moved = inputs_moved || module->RegisterBytes(wire::INPUTS) != first_inputs;
    analog_moved = analog_moved || module->RegisterBytes(48) != first_analog;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(inputs_moved);
  EXPECT_TRUE(analog_moved);

  // From here the inputs hold the value set instead of moving, so the exact comparison below
  // cannot race with the pattern. 0x0201 is sent high byte first, as 0x02, 0x01.
  module->SetInputs(0x0201);
  // Analog values travel as signed 32-bit numbers in steps of 1/65536: -0.5 * 65536 = -32768,
  // which is 0xFFFF8000.
  module->SetAnalogInput(5, -0.5f);
  auto client = TcpClient::Connect(module->Address(), sim::kMainPort);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(Frame(wire::kReadRequest, {wire::INPUTS, 48 + 5})));
  const auto answer = client->ReadFrame(3000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Payload(*answer), (Bytes{wire::INPUTS, 0x02, 0x01, 48 + 5, 0xFF, 0xFF, 0x80, 0x00}));
}

TEST(SimMainPort, OutputsToInputsMakesTheInputsFollowTheOutputsWritten) {
  sim::Options options;
  options.outputs_to_inputs = true;
  auto s = MainPortSession::Open(options);
  ASSERT_TRUE(s.ok());
  // The two must already agree before anything has been written.
  EXPECT_EQ(s.ReadOne(wire::INPUTS), s.ReadOne(wire::OUTPUTS));
  for (const Bytes& outputs : {Bytes{0x80, 0x04}, Bytes{0x00, 0x01}, Bytes{0x00, 0x00}}) {
    s.Exchange(Frame(wire::kWriteRequest, Concat({wire::OUTPUTS}, outputs)));
    EXPECT_EQ(s.ReadOne(wire::INPUTS), outputs);
    // The walking pattern steps every half second; the inputs must not.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(s.ReadOne(wire::INPUTS), outputs);
  }
  // A value set directly still takes effect in this mode, although the outputs were last written
  // as 0.
  s.module->SetInputs(0x0201);
  EXPECT_EQ(s.ReadOne(wire::INPUTS), (Bytes{0x02, 0x01}));
}

// A request is the device address, the number of bytes to write, those bytes, and the number of
// bytes to read. An answer is a status byte followed by the bytes read.
struct I2CCase {
  const char* what;
  Bytes request;
  Bytes answer;  // empty: checked separately
};

TEST(SimMainPort, I2CTransactionsCarryTheAskIdAndTheDeviceData) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  // The order matters, since the EEPROM cases build on each other. Three bytes go to 0x10 and are
  // read back from 0x0F, with unwritten 0xFF on both sides. A write of two bytes at 0xFF then puts
  // 0x11 there and 0x22 at 0x00. Status 1 means the device did not take the transaction, and the
  // bytes asked for come back as 0xFF; status 2 marks a malformed request and brings no data.
  const std::vector<I2CCase> cases = {
      {"id chip, fixed console transaction", {0x20, 0x01, 0x00, 0x04}, {0, 'B', 'R', 'V', 'X'}},
      {"id chip MAC", {0x20, 0x01, 0x06, 0x06}, {0, 0x00, 0x50, 0xC2, 0x12, 0x34, 0x56}},
      {"id chip refuses data", {0x20, 0x02, 0x00, 0x55, 0x01}, {1, 0xFF}},
      {"EEPROM write", {0x50, 0x04, 0x10, 0xAA, 0xBB, 0xCC, 0x00}, {0}},
      {"EEPROM read back", {0x50, 0x01, 0x0F, 0x05}, {0, 0xFF, 0xAA, 0xBB, 0xCC, 0xFF}},
      {"EEPROM wraps at 256", {0x50, 0x03, 0xFF, 0x11, 0x22, 0x00}, {0}},
      {"EEPROM read across the end", {0x50, 0x01, 0xFF, 0x02}, {0, 0x11, 0x22}},
      {"no device", {0x33, 0x00, 0x02}, {1, 0xFF, 0xFF}},
      {"length field beyond the data", {0x50, 0x05, 0x00, 0x01}, {2}},
      {"too short", {0x50}, {2}},
      {"read too long", {0x50, 0x00, 180}, {2}},
  };
  uint16_t ask_id = 65535;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes answer = s.Exchange(Frame(wire::kI2CRequest, c.request, ask_id));
    EXPECT_TRUE(ChecksumGood(answer));
    EXPECT_EQ(wire::Get16(answer.data()), wire::kI2CAnswer);
    EXPECT_EQ(wire::Get16(answer.data() + 2), ask_id);
    EXPECT_EQ(Payload(answer), c.answer);
    // 4097 is 0x1001, so both bytes of the id change each time, from 0xFFFF to 0xEFFE and on. An
    // answer with the id of the previous request would be noticed.
    ask_id = static_cast<uint16_t>(ask_id - 4097);
  }
  const Bytes temperature = Payload(s.Exchange(Frame(wire::kI2CRequest, {0x48, 0x00, 0x02}, 200)));
  ASSERT_EQ(temperature.size(), 3u);
  EXPECT_EQ(temperature[0], 0);
  // The reading is a signed 16-bit number in steps of 1/256 degree; 0x1900, for example, is 6400 /
  // 256 = 25.0.
  const double celsius = static_cast<int16_t>(wire::Get16(&temperature[1])) / 256.0;
  EXPECT_GT(celsius, 20.0);
  EXPECT_LT(celsius, 30.0);
}

TEST(SimMainPort, I2CScanListsTheDevices) {
  auto s = MainPortSession::Open();
  ASSERT_TRUE(s.ok());
  // A scan request has no payload: 0x0005 is its only nonzero word, and the checksum is the
  // complement 0xFFFA.
  const Bytes answer = s.Exchange({0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFA});
  EXPECT_TRUE(ChecksumGood(answer));
  EXPECT_EQ(wire::Get16(answer.data()), wire::kI2CScanAnswer);
  EXPECT_EQ(Payload(answer), (Bytes{0x20, 0x48, 0x50}));
}

// Modules sharing one thread: each answers, a delayed answer still leaves on time (the
// group wakes for its members' deadlines), and stopping one module stops them all.
TEST(SimModuleGroup, ServesEveryMemberAndStopsThemTogether) {
  sim::ModuleGroup group;
  std::vector<std::unique_ptr<sim::SimulatedModule>> modules;
  // A random address may not be usable, in which case Start fails and the module is thrown away;
  // 20 tries are allowed for three members.
  for (int tries = 0; modules.size() < 3 && tries < 20; ++tries) {
    sim::Options options;
    options.address = RandomLoopbackAddress();
    auto module = std::make_unique<sim::SimulatedModule>(options);
    if (group.Start(*module, nullptr)) modules.push_back(std::move(module));
  }
  ASSERT_EQ(modules.size(), 3u);
  std::string error;
  // Run comes after all members have been added, because Start refuses further ones from then on.
  ASSERT_TRUE(group.Run(&error)) << error;
  sim::Options late_options;
  late_options.address = RandomLoopbackAddress();
  sim::SimulatedModule late(late_options);
  EXPECT_FALSE(group.Start(late, &error));  // the thread's member list is fixed once it runs

  sim::Faults delayed;
  delayed.reply_delay_ms = 100;
  // Only one of the three is slow, so its deadline has to be kept while the same thread serves the
  // others.
  modules[1]->SetFaults(delayed);
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (auto& module : modules) {
    clients.push_back(TcpClient::Connect(module->Address(), sim::kMainPort));
    ASSERT_NE(clients.back(), nullptr);
  }
  const auto request = Frame(wire::kReadRequest, {wire::TYPE});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Taken before the sends, so the 100 ms of the delayed module lie fully inside the measured
    // time.
    const auto sent = std::chrono::steady_clock::now();
    for (auto& client : clients) ASSERT_TRUE(client->Send(request));
    for (size_t k = 0; k < clients.size(); ++k) {
      const auto answer = clients[k]->ReadFrame(3000ms);
      ASSERT_TRUE(answer.has_value()) << k;
      EXPECT_EQ(Items(Payload(*answer)).size(), 1u);
    }
    // Without waking for the deadline the group would sleep up to a second on it.
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 600ms);
  }
  // One send per round for each module, three rounds. The count is waited for because a client may
  // have its answer before the module has counted it.
  for (auto& module : modules)
    EXPECT_TRUE(
        module->WaitFor([](const sim::Counters& c) { return c.main_answers_sent == 3; }, 2000ms));

  // Only the middle module is stopped, yet the loop below expects the connections of the other two
  // to close as well.
  modules[1]->Stop();
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(2000ms));
}

}  // namespace
}  // namespace brivex::test
