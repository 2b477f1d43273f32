// What the simulated module answers to one request frame.
//
// Main port: a read frame (0x0021) gets one read answer (0x0023) with an item per
// readable address asked, in the order asked (addresses that cannot be read are
// skipped); a write frame (0x0022) gets a 0x0022 frame whose payload lists the addresses
// written and the commands run; an I2C transaction (0x0007) gets 0x0008 with the same
// AskID; an I2C scan (0x0005) gets 0x0006 with the addresses present. Other codes get
// nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "brivex_sim/simulated_module.h"
#include "i2c_bus.h"
#include "module_state.h"

namespace brivex::sim {

struct MainAnswer {
  std::vector<uint8_t> bytes;  // empty: nothing to send
  bool reset = false;          // a RESETCPU command was run
};

// `frame` holds one complete frame whose checksum has been verified.
MainAnswer AnswerMainFrame(std::span<const uint8_t> frame, ModuleState& state, I2cBus& bus,
                           const Faults& faults);

// The read answer for a list of addresses, as UDP 7010 sends it.
std::vector<uint8_t> ReadAnswer(std::span<const uint8_t> addresses, const ModuleState& state,
                                bool foreign_type);

}  // namespace brivex::sim
