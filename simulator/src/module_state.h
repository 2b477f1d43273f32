// The register bank of a simulated module: identity, live measurements, stored
// parameters and the parameter commands. Not thread-safe: the owner locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brivex_sim/simulated_module.h"

namespace brivex::sim {

class ModuleState {
 public:
  ModuleState(const Identity& identity, std::string state_file);

  // A power-up: counts it, loads the saved user parameters into the registers and sets
  // IPADDRESS and SUBNETMASK back to the bound address.
  void PowerUp();
  // The address the module answers on; IPADDRESS and SUBNETMASK read it until written.
  void SetBoundAddress(const std::array<uint8_t, 4>& address, const std::array<uint8_t, 4>& mask);
  void SetOpenConnections(int count) { open_connections_ = count; }

  // Current wire bytes of a readable register; empty for an address that cannot be read.
  std::vector<uint8_t> Read(int address, bool foreign_type) const;
  // Stores the data of a writable register (its register-map length); false otherwise.
  bool Write(int address, const uint8_t* data);
  // Runs a parameter command; true for RESETCPU, which the caller turns into a reboot.
  bool Command(int address);

  void FreezeInputs(uint16_t bits) { frozen_inputs_ = bits; }
  // INPUTS reads as OUTPUTS (unless frozen).
  void SetOutputsToInputs(bool on) { outputs_to_inputs_ = on; }
  void FreezeAnalogInput(int k, float volts);
  void Unfreeze();
  void Override(int address, std::vector<uint8_t> bytes);

  const Identity& identity() const { return identity_; }

 private:
  using Parameters = std::map<uint8_t, std::vector<uint8_t>>;
  double Seconds() const;
  Parameters FactoryDefaults() const;
  void LoadStateFile();
  void SaveStateFile() const;

  Identity identity_;
  std::string state_file_;
  std::chrono::steady_clock::time_point start_;
  Parameters current_;  // every writable register
  Parameters user_;
  Parameters factory_;
  std::array<uint8_t, 4> bound_address_{};
  std::array<uint8_t, 4> bound_mask_{};
  uint32_t power_ups_ = 0;
  int open_connections_ = 0;
  std::optional<uint16_t> frozen_inputs_;
  bool outputs_to_inputs_ = false;
  std::array<std::optional<float>, 16> frozen_analog_{};
  std::map<int, std::vector<uint8_t>> overrides_;
};

}  // namespace brivex::sim
