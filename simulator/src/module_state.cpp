/*
 * Keeps the register contents of a simulated module and computes its live measurements from
 * elapsed time. Three parameter sets carry the stored values: current_ is what clients read and
 * write, user_ is what a power-up loads, and factory_ is what the factory restore loads. Commands
 * copy between them, and the two save commands also write user_ and factory_ to the state file.
 * SetBoundAddress should come before PowerUp, which copies the bound address into the network
 * registers.
 */
#include "module_state.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>

#include "Commanagement/wire_format.h"

namespace brivex::sim {
namespace {

// Saved and restored by the parameter commands, as the register table marks them.
// IPADDRESS and SUBNETMASK are not among them: they always follow the address the
// module is bound to.
constexpr auto kParameterRegisters = [] {
  // The table is walked twice because the array's size must be a compile-time constant before the
  // second walk can fill it.
  constexpr size_t kCount = [] {
    size_t n = 0;
    for (const wire::RegisterInfo& r : wire::kRegisterTable) n += r.parameter;
    return n;
  }();
  std::array<uint8_t, kCount> addresses{};
  size_t n = 0;
  for (const wire::RegisterInfo& r : wire::kRegisterTable)
    if (r.parameter) addresses[n++] = r.address;
  return addresses;
}();

std::vector<uint8_t> Fixed(double value) {
  std::vector<uint8_t> out(4);
  wire::EncodeFixed(static_cast<float>(value), out.data());
  return out;
}

std::vector<uint8_t> Word32(uint32_t value) {
  std::vector<uint8_t> out(4);
  wire::Put32(out.data(), value);
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Two hex digits and the terminating zero that snprintf writes.
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// Two digits make one byte, so an odd length is refused. On false, *out may hold the bytes parsed
// so far, and the caller must not use them.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
    out->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

}  // namespace

ModuleState::ModuleState(const Identity& identity, std::string state_file)
    : identity_(identity),
      state_file_(std::move(state_file)),
      start_(std::chrono::steady_clock::now()) {
  // Both sets are filled before the file is read, so a register the file does not mention keeps
  // its built-in default. The file may then change either set independently.
  factory_ = FactoryDefaults();
  user_ = factory_;
  LoadStateFile();
  // Every writable register holds zero bytes until a parameter or a write sets it.
  for (const wire::RegisterInfo& r : wire::kRegisterTable)
    if (r.access == wire::Access::ReadWrite)
      current_[r.address] = std::vector<uint8_t>(static_cast<size_t>(r.length));
  // The registers start from the factory set; the saved user set reaches them only at PowerUp.
  for (const auto& [address, bytes] : factory_) current_[address] = bytes;
}

ModuleState::Parameters ModuleState::FactoryDefaults() const {
  // Zero bytes unless said otherwise.
  Parameters p;
  // Gives every parameter register an entry, on which SaveStateFile relies when it looks each one
  // up with at().
  for (uint8_t r : kParameterRegisters)
    p[r] = std::vector<uint8_t>(static_cast<size_t>(wire::RegisterSize(r)));
  p[wire::TCPTIMEOUT] = {60};
  p[wire::MODULENAME] = std::vector<uint8_t>(identity_.name.begin(), identity_.name.end());
  p[wire::I2CSPD] = {99};  // one of the two speeds the library can write
  p[wire::ANALOGINPUTSTHRESHOLD] = Fixed(2.5);
  return p;
}

void ModuleState::PowerUp() {
  // Parameter values written but not saved are lost here, because user_ replaces them.
  ++power_ups_;
  for (uint8_t r : kParameterRegisters) current_[r] = user_[r];
  // A written address or mask never moved the sockets: after a reboot the network
  // registers tell again where the module really is.
  current_[wire::IPADDRESS].assign(bound_address_.begin(), bound_address_.end());
  current_[wire::SUBNETMASK].assign(bound_mask_.begin(), bound_mask_.end());
}

void ModuleState::SetBoundAddress(const std::array<uint8_t, 4>& address,
                                  const std::array<uint8_t, 4>& mask) {
  bound_address_ = address;
  bound_mask_ = mask;
  current_[wire::IPADDRESS].assign(address.begin(), address.end());
  current_[wire::SUBNETMASK].assign(mask.begin(), mask.end());
}

// Counts from construction and is not restarted by PowerUp, so the simulated waveforms run on
// across a reboot.
double ModuleState::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::vector<uint8_t> ModuleState::Read(int address, bool foreign_type) const {
  const wire::RegisterInfo* info = wire::FindRegister(address);
  // An empty result tells the item reader to leave the address out of the answer.
  if (info == nullptr || info->access == wire::Access::Command) return {};
  // Overrides come before all simulated and stored values, so a later write to an overridden
  // register is stored but stays hidden until the override is removed.
  if (auto it = overrides_.find(address); it != overrides_.end()) return it->second;
  const double t = Seconds();
  // Relies on the analog value registers being the highest addresses of the register map, at most
  // 16 of them, since k indexes frozen_analog_ directly. The period is 4 + k seconds: 4 s for k =
  // 0, 19 s for k = 15.
  if (address >= wire::INPUTVOLTAGEVALUE0) {
    const int k = address - wire::INPUTVOLTAGEVALUE0;
    if (frozen_analog_[k]) return Fixed(*frozen_analog_[k]);
    // Each input drifts slowly between 2.5 V and 7.5 V at its own pace.
    return Fixed(5.0 + 2.5 * std::sin(2 * std::numbers::pi * t / (4.0 + k)));
  }
  switch (address) {
    case wire::TYPE: {
      std::vector<uint8_t> out(4);
      wire::Put16(out.data(), static_cast<uint16_t>(identity_.type));
      // The type fills the first two bytes and the model the last two; the foreign-type fault
      // changes only the model, to 1.
      wire::Put16(out.data() + 2, static_cast<uint16_t>(foreign_type ? 1 : identity_.model));
      return out;
    }
    case wire::VERSION:
      return {identity_.version.begin(), identity_.version.end()};
    case wire::VOLTAGE:
      return Fixed(24.0 + 0.25 * std::sin(2 * std::numbers::pi * t / 10.0));
    case wire::NBPOWERUP:
      return Word32(power_ups_);
    case wire::TIMEINSERVICE:
      return Word32(static_cast<uint32_t>(t));
    case wire::ETHERNETMAC:
      return {identity_.mac.begin(), identity_.mac.end()};
    case wire::TCPCONNECTIONSOPENED:
      // The register is one byte, so larger counts read as 255.
      return {static_cast<uint8_t>(std::min(open_connections_, 255))};
    case wire::INPUTS: {
      // Both registers are 16 flags in the same two bytes.
      if (outputs_to_inputs_ && !frozen_inputs_) {
        auto it = current_.find(static_cast<uint8_t>(wire::OUTPUTS));
        if (it != current_.end()) return it->second;
        return {0, 0};
      }
      // A walking pair of inputs, one step every half second.
      const auto step = static_cast<unsigned>(t * 2) % 8;
      const uint16_t bits =
          frozen_inputs_ ? *frozen_inputs_ : static_cast<uint16_t>(0x0101u << step);
      return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    }
    default:
      break;
  }
  // A register with nothing simulated reads as zero bytes of its length.
  auto it = current_.find(static_cast<uint8_t>(address));
  return it == current_.end() ? std::vector<uint8_t>(static_cast<size_t>(info->length))
                              : it->second;
}

bool ModuleState::Write(int address, const uint8_t* data) {
  const wire::RegisterInfo* info = wire::FindRegister(address);
  if (info == nullptr || info->access != wire::Access::ReadWrite) return false;
  // Copies the full register length from data, so the caller must have checked that this many
  // bytes are there.
  current_[static_cast<uint8_t>(address)].assign(data, data + info->length);
  return true;
}

bool ModuleState::Command(int address) {
  switch (address) {
    case wire::RESETCPU:
      // Changes nothing here; the caller runs PowerUp after it has handled the remaining frames.
      return true;
    case wire::SAVEUSERPARAMETERS:
      for (uint8_t r : kParameterRegisters) user_[r] = current_[r];
      SaveStateFile();
      break;
    case wire::RESTOREUSERPARAMETERS:
      // The restore commands touch only the live registers. After a factory restore, the next
      // power-up brings the user set back unless it was saved again.
      for (uint8_t r : kParameterRegisters) current_[r] = user_[r];
      break;
    case wire::RESTOREFACTORYPARAMETERS:
      for (uint8_t r : kParameterRegisters) current_[r] = factory_[r];
      break;
    case wire::SAVEFACTORYPARAMETERS:
      for (uint8_t r : kParameterRegisters) factory_[r] = current_[r];
      SaveStateFile();
      break;
    default:
      break;
  }
  return false;
}

void ModuleState::FreezeAnalogInput(int k, float volts) {
  if (k >= 0 && k < 16) frozen_analog_[static_cast<size_t>(k)] = volts;
}

void ModuleState::Unfreeze() {
  frozen_inputs_.reset();
  frozen_analog_ = {};
}

void ModuleState::Override(int address, std::vector<uint8_t> bytes) {
  // An empty vector removes the override, so a register cannot be overridden to read as nothing.
  if (bytes.empty())
    overrides_.erase(address);
  else
    overrides_[address] = std::move(bytes);
}

// File format, one line per saved register: "<user|factory> <NAME> <hex bytes>".
void ModuleState::LoadStateFile() {
  // An empty path turns persistence off; the saved sets then live only in memory.
  if (state_file_.empty()) return;
  std::ifstream in(state_file_);
  std::string line;
  // A file that cannot be opened yields no lines and leaves the defaults. Lines with a missing
  // field, another set name, an unknown register, bad hex or the wrong length are skipped one by
  // one, and the last line for a register wins.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string set, name, hex;
    if (!(fields >> set >> name >> hex)) continue;
    Parameters* target = set == "user" ? &user_ : set == "factory" ? &factory_ : nullptr;
    if (target == nullptr) continue;
    for (uint8_t r : kParameterRegisters) {
      const wire::RegisterInfo* info = wire::FindRegister(r);
      std::vector<uint8_t> bytes;
      if (name == info->name && ParseHex(hex, &bytes) &&
          static_cast<int>(bytes.size()) == info->length)
        (*target)[r] = bytes;
    }
  }
}

void ModuleState::SaveStateFile() const {
  if (state_file_.empty()) return;
  // Writing beside the real file and renaming afterwards keeps the old contents in place while the
  // new ones are being written.
  const std::string temporary = state_file_ + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& [set, params] : {std::pair{"user", &user_}, std::pair{"factory", &factory_}})
      for (uint8_t r : kParameterRegisters)
        out << set << ' ' << wire::FindRegister(r)->name << ' ' << Hex(params->at(r)) << '\n';
    if (!out) {
      std::fprintf(stderr, "brivex-sim: cannot write %s\n", temporary.c_str());
      return;
    }
  }
  // The block above has closed the stream by now, so its buffered lines are flushed before the
  // file takes its final name.
  if (std::rename(temporary.c_str(), state_file_.c_str()) != 0)
    std::fprintf(stderr, "brivex-sim: cannot replace %s\n", state_file_.c_str());
}

}  // namespace brivex::sim
