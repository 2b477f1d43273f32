// How one connection writes to the log: the address text every entry of it carries, and
// the faults of its senders that repeat (failed waits and failed sends, by sender), which
// are logged one by one and then summarised. The address is set by the open export
// before any other thread sees the connection, and never changes afterwards.
#pragma once

#include <string>
#include <utility>

#include "Commanagement/exchange.h"
#include "Globalfunctions/fault_log.h"

class CConnectionLog {
 public:
  // The opening thread, before any other thread sees the connection.
  void SetAddress(std::string address) { address_ = std::move(address); }
  const std::string& Address() const { return address_; }

  // Any thread: `text` is the whole entry ("what\t(routine)").
  void WaitFailed(ExchangeSender sender, const std::string& text) {
    wait_[Index(sender)].Report(text, address_);
  }
  void SendFailed(ExchangeSender sender, const std::string& text) {
    send_failed_[Index(sender)].Report(text, address_);
  }

 private:
  static int Index(ExchangeSender sender) { return static_cast<int>(sender); }

  std::string address_;
  CRepeatedFault wait_[2];
  CRepeatedFault send_failed_[2];
};
