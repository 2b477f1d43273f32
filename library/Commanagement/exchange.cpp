#include "Commanagement/exchange.h"

#include <algorithm>

uint64_t CExchange::Begin(ExchangeSender sender, int32_t slots, const int32_t* frames) {
  platform::MutexLock lock(lock_);
  ++id_;
  active_ = true;
  end_ = ExchangeEnd::None;
  sender_ = sender;
  slots_ = std::clamp(slots, int32_t{0}, int32_t{kMaxSlots});
  for (int32_t i = 0; i < slots_; ++i) frames_expected_[i] = std::max(frames[i], int32_t{1});
  nb_packet_sent_ = 0;
  answered_slots_ = 0;
  frames_in_slot_ = 0;
  any_frame_ = false;
  sending_ = 0;
  token_owed_ = false;
  deadline_ = Clock::now() + std::chrono::milliseconds(kWaitMs);
  return id_;
}

bool CExchange::BeginSlot(uint64_t id) {
  platform::MutexLock lock(lock_);
  // A slot goes out only once the one before is answered: answers carry nothing that
  // tells which slot they belong to.
  if (!active_ || id != id_ || nb_packet_sent_ >= slots_ || answered_slots_ < nb_packet_sent_) {
    return false;
  }
  ++nb_packet_sent_;
  ++sending_;
  deadline_ = Clock::now() + std::chrono::milliseconds(kWaitMs);
  return true;
}

void CExchange::EndSlot(uint64_t id, bool sent) {
  platform::MutexLock lock(lock_);
  if (id != id_) return;
  if (sending_ > 0) --sending_;
  if (!sent && active_) EndLocked(ExchangeEnd::SendFailed);
  if (token_owed_ && sending_ == 0) {
    token_owed_ = false;
    GiveBack();
  }
}

CExchange::Frame CExchange::OnFrame(bool checksum_good) {
  platform::MutexLock lock(lock_);
  Frame frame;
  frame.sender = sender_;
  frame.outstanding = active_;
  // A slot awaits its answer from the moment its send begins until its frames are in.
  if (!active_ || answered_slots_ >= nb_packet_sent_) {
    const int32_t owed = owed_.load(std::memory_order_relaxed);
    if (owed > 0) {
      owed_.store(owed - 1, std::memory_order_release);
      quiet_since_ = Clock::now();
      frame.role = FrameRole::Late;
      frame.in_step = owed == 1;
    }
    return frame;
  }
  frame.first = !any_frame_;
  any_frame_ = true;
  const int32_t expected = frames_expected_[answered_slots_];
  if (!checksum_good || ++frames_in_slot_ >= expected) {
    // A damaged frame ends the exchange at once; the rest of its slot is still owed.
    const int32_t owed = checksum_good ? 0 : expected - frames_in_slot_ - 1;
    frames_in_slot_ = 0;
    ++answered_slots_;
    if (!checksum_good || answered_slots_ >= slots_) {
      EndLocked(ExchangeEnd::Answer, owed);
      frame.role = FrameRole::Last;
    } else {
      frame.role = FrameRole::SlotAnswered;
    }
    return frame;
  }
  frame.role = FrameRole::Part;
  return frame;
}

bool CExchange::Expire(uint64_t id) {
  platform::MutexLock lock(lock_);
  if (!active_ || id != id_ || sending_ > 0 || Clock::now() < deadline_) return false;
  // The awaited slot's frames that have not come may still come.
  const bool awaiting = answered_slots_ < nb_packet_sent_;
  EndLocked(ExchangeEnd::Timeout,
            awaiting ? frames_expected_[answered_slots_] - frames_in_slot_ : 0);
  return true;
}

CExchange::Sync CExchange::Resynchronise(int unacknowledged, int* recheck_ms) {
  if (owed_.load(std::memory_order_acquire) == 0) return Sync::InStep;
  platform::MutexLock lock(lock_);
  if (owed_.load(std::memory_order_relaxed) == 0) return Sync::InStep;
  const Clock::time_point now = Clock::now();
  if (unacknowledged > 0) quiet_since_ = now;
  const Clock::time_point quiet_enough = quiet_since_ + std::chrono::milliseconds(kQuietMs);
  if (now >= quiet_enough) return Sync::Lost;
  // Acknowledgements come without notice: look again soon while some are missing.
  constexpr int kAcknowledgementLookMs = 100;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(quiet_enough - now).count();
  if (recheck_ms != nullptr) {
    *recheck_ms = static_cast<int>(
        std::clamp<int64_t>(left, 1, unacknowledged != 0 ? kAcknowledgementLookMs : left));
  }
  return Sync::Waiting;
}

void CExchange::OnBytes() {
  if (owed_.load(std::memory_order_acquire) == 0) return;
  platform::MutexLock lock(lock_);
  quiet_since_ = Clock::now();
}

bool CExchange::Close(ExchangeSender* sender) {
  platform::MutexLock lock(lock_);
  if (!active_) return false;
  if (sender != nullptr) *sender = sender_;
  EndLocked(ExchangeEnd::Close);
  return true;
}

CExchange::Status CExchange::Look(uint64_t id) const {
  platform::MutexLock lock(lock_);
  Status status;
  if (id != id_) {
    // A later exchange has begun, so this one ended long ago.
    status.end = ExchangeEnd::Superseded;
    return status;
  }
  status.end = end_;
  status.sender = sender_;
  status.slots = slots_;
  status.answered_slots = answered_slots_;
  status.deadline = deadline_;
  return status;
}

int32_t CExchange::NbPacketSent() const {
  platform::MutexLock lock(lock_);
  return active_ ? nb_packet_sent_ : 0;
}

void CExchange::EndLocked(ExchangeEnd how, int32_t owed) {
  active_ = false;
  end_ = how;
  if (owed > 0) {
    owed_.store(owed, std::memory_order_release);
    quiet_since_ = Clock::now();
  }
  if (how != ExchangeEnd::Answer) abandoned_.fetch_add(1, std::memory_order_release);
  // The token stays with a send still under way: its slot buffer is still being read.
  if (sending_ > 0) {
    token_owed_ = true;
  } else {
    GiveBack();
  }
}

void CExchange::GiveBack() {
  // The exchange has owned the token since Begin, whichever thread ends it.
  token_.AssertHeld();
  token_.GiveBack();
}
