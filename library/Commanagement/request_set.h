// CRequestMarks: what the host has asked of one connection and not yet had built. Host
// threads (the exports) mark requests and store the values to write; the builder that
// holds the send token reads and clears them. Every access is under the one lock, the
// host side taking it itself; a builder holds it for its whole build, so that it sees a
// mark together with its value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Commanagement/register_table.h"
#include "platform/thread_annotations.h"

struct I2CTransaction {
  uint8_t Data[180];
  int32_t Length;
  int32_t AskID;
  bool Asked;
};

class CRequestMarks {
 public:
  // --- Host side. Value first, then the register's mark, then the connection-wide mark.
  // An on-demand read, or (repetitive) one added to the polled set.
  void MarkRead(int address, bool repetitive) EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    if (repetitive) {
      rep_read_marks_[address] = true;
      ask_repetitive_ = true;
    } else {
      read_marks_[address] = true;
      ask_read_ = true;
    }
  }
  // The sixteen analog inputs at once.
  void MarkAnalogInputReads(bool repetitive) EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    if (repetitive) {
      std::fill_n(rep_read_marks_ + wire::INPUTVOLTAGEVALUE0, wire::kAnalogInputs, true);
      ask_repetitive_ = true;
    } else {
      std::fill_n(read_marks_ + wire::INPUTVOLTAGEVALUE0, wire::kAnalogInputs, true);
      ask_read_ = true;
    }
  }
  // Sets or clears every on-demand read mark (all readable addresses), and the ask last.
  void SetAllReads(bool value) EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    for (const wire::RegisterInfo& info : wire::kRegisterTable)
      if (info.access != wire::Access::Command) read_marks_[info.address] = value;
    ask_read_ = value;
  }
  // Stores the value, given in its host form, and marks the write. A command has no
  // value: host_value is not looked at.
  void MarkWrite(const wire::RegisterInfo& info, const void* host_value) EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    if (info.access != wire::Access::Command) {
      std::memcpy(wire::ValueIn(write_values_, info), host_value,
                  static_cast<size_t>(wire::HostSize(info)));
    }
    write_marks_[info.address] = true;
    ask_write_ = true;
  }
  void AskI2C(bool repetitive, const uint8_t* data, int32_t length, int32_t ask_id)
      EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    I2CTransaction& transaction = repetitive ? i2c_repetitive_ : i2c_request_;
    std::memcpy(transaction.Data, data, static_cast<size_t>(length));
    transaction.Length = length;
    transaction.AskID = ask_id;
    transaction.Asked = true;
  }
  void AskScan() EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    scan_asked_ = true;
  }
  // Empties the polled set (reads and I2C transaction).
  void ResetRepetitive() EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    for (bool& mark : rep_read_marks_) mark = false;
    i2c_repetitive_.Asked = false;
    ask_repetitive_ = false;
  }

  // Tests: the read ask with no register marked, which no export leaves behind.
  void AskReadAloneForTest() EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    ask_read_ = true;
  }

  // --- Builder side, under Lock().
  platform::Mutex& Lock() RETURN_CAPABILITY(lock_) { return lock_; }
  bool ReadAsked() const REQUIRES(lock_) { return ask_read_; }
  bool ReadMarked(int address) const REQUIRES(lock_) { return read_marks_[address]; }
  bool WriteAsked() const REQUIRES(lock_) { return ask_write_; }
  bool WriteMarked(int address) const REQUIRES(lock_) { return write_marks_[address]; }
  const RegisterImage& WriteValues() const REQUIRES(lock_) { return write_values_; }
  bool ScanAsked() const REQUIRES(lock_) { return scan_asked_; }
  bool RepetitiveAsked() const REQUIRES(lock_) { return ask_repetitive_; }
  bool RepetitiveMarked(int address) const REQUIRES(lock_) { return rep_read_marks_[address]; }
  // The asked I2C transaction, on demand or repetitive; null if none is asked.
  const I2CTransaction* I2CAsked(bool repetitive) const REQUIRES(lock_) {
    const I2CTransaction& transaction = repetitive ? i2c_repetitive_ : i2c_request_;
    return transaction.Asked ? &transaction : nullptr;
  }
  // A build consumed, carried or refused everything asked on demand.
  void ClearOnDemand() REQUIRES(lock_) {
    ask_read_ = false;
    ask_write_ = false;
    for (bool& mark : read_marks_) mark = false;
    for (bool& mark : write_marks_) mark = false;
    i2c_request_.Asked = false;
    scan_asked_ = false;
  }
  // A repetitive I2C transaction that cannot be built is refused once, not every period.
  void DropRepetitiveI2C() REQUIRES(lock_) { i2c_repetitive_.Asked = false; }

 private:
  platform::Mutex lock_;
  bool ask_read_ GUARDED_BY(lock_) = false;
  bool ask_repetitive_ GUARDED_BY(lock_) = false;
  bool ask_write_ GUARDED_BY(lock_) = false;
  // By register address (the register table says which addresses are registers, and
  // which can be read, written or run as a command). The values to write are in the
  // host form the record Registers uses, at the same fields.
  bool read_marks_[wire::kAddressCount] GUARDED_BY(lock_) = {};
  bool write_marks_[wire::kAddressCount] GUARDED_BY(lock_) = {};
  RegisterImage write_values_ GUARDED_BY(lock_) = {};
  I2CTransaction i2c_request_ GUARDED_BY(lock_) = {};
  bool scan_asked_ GUARDED_BY(lock_) = false;
  // The polled set, cleared only by ResetRepetitive.
  bool rep_read_marks_[wire::kAddressCount] GUARDED_BY(lock_) = {};
  I2CTransaction i2c_repetitive_ GUARDED_BY(lock_) = {};
};
