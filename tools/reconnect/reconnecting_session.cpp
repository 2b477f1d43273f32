/*
 * Keeps a main-port connection usable across link losses and feeds the host one queue of polled
 * replies and link transitions. Library callbacks store images and state changes under mutex_ and
 * notify changed_. A loss flagged by OnEvent wakes the Supervise thread, which closes the old
 * handle, waits out a backoff delay and installs a new Link. Next drains the queue, while Exchange
 * registers a Pending that OnData fills or OnEvent fails.
 */
#include "reconnecting_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace brivex_reconnect {
namespace {

std::string LastError() {
  char text[2048];
  int32_t length = sizeof(text);
  _Brivex_GetLastError(text, &length);
  return std::string(text, static_cast<size_t>(std::clamp<int32_t>(length, 0, sizeof(text))));
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Backoff::Backoff(Clock::duration first, Clock::duration ceiling, uint64_t seed)
    : first_(first), ceiling_(std::max(first, ceiling)), random_(seed) {}

Clock::duration Backoff::NextBound() const {
  Clock::duration bound = first_;
  // With the defaults of 500 ms and 30 s the bounds run 500, 1000, 2000, 4000, 8000, 16000 and
  // then 30000 ms, since the seventh, 32000, is cut to the ceiling.
  for (int i = 0; i < step_ && bound < ceiling_; ++i) bound *= 2;
  return std::min(bound, ceiling_);
}

Clock::duration Backoff::Next() {
  const Clock::duration bound = NextBound();
  // step_ stops growing at the ceiling, so a long outage does not lengthen the doubling loop.
  if (bound < ceiling_) ++step_;
  std::uniform_int_distribution<Clock::rep> draw(bound.count() / 2, bound.count());
  return Clock::duration(draw(random_));
}

// Both callbacks get this object's address as their user pointer, so it may be freed only after
// its handle is closed. The session's mutex_ guards state and was_up.
struct ReconnectingSession::Link {
  ReconnectingSession* session = nullptr;
  ComID id = nullptr;
  int32_t state = -1;         // the last Com_Event state, -1 before any
  bool was_up = false;        // state 1 was seen
  std::string error_at_open;  // the library's last error once connected
};

ReconnectingSession::ReconnectingSession(Options options)
    : options_(std::move(options)),
      backoff_(options_.first_delay, options_.max_delay, options_.seed) {}

ReconnectingSession::~ReconnectingSession() {
  Close();
}

void ReconnectingSession::SetPolling(std::function<bool(ComID)> mark, int period_ms) {
  mark_polled_ = std::move(mark);
  period_ms_ = period_ms;
}

// An image of the current link goes to a waiting Exchange if is_answer accepts it, otherwise to
// the queue when polling is set, otherwise nowhere. A null is_answer takes the first image to
// arrive, even a polled one.
void ReconnectingSession::OnData(void* user, const RegisterImage* registers, ComID) {
  auto* link = static_cast<Link*>(user);
  ReconnectingSession* self = link->session;
  {
    std::lock_guard lock(self->mutex_);
    if (link != self->link_.get()) return;
    Pending* pending = self->pending_;
    if (pending != nullptr && !pending->answered && !pending->failed &&
        (!pending->is_answer || pending->is_answer(*registers))) {
      std::memcpy(&pending->image, registers, sizeof(RegisterImage));
      pending->answered = true;
    } else if (self->mark_polled_) {
      Item item;
      item.reply.at = Clock::now();
      item.reply.wall = WallClock::now();
      std::memcpy(&item.reply.image, registers, sizeof(RegisterImage));
      self->last_reply_ = item.reply.at;
      // Comes before the push, so that the host sees Back ahead of the reply that ended the gap.
      if (self->down_) self->MarkBack(0);  // replies came again on the same link
      self->items_.push_back(item);
    }
  }
  self->changed_.notify_all();
}

void ReconnectingSession::OnEvent(void* user, int32_t state, ComID) {
  auto* link = static_cast<Link*>(user);
  ReconnectingSession* self = link->session;
  {
    std::lock_guard lock(self->mutex_);
    // Before the link was up, a state other than 1 is the result OpenLink waits for, not a loss. A
    // link not yet in link_ only has its own fields updated.
    const bool lost = link->was_up && state != 1;
    link->state = state;
    link->was_up = link->was_up || state == 1;
    if (lost && link == self->link_.get() && !self->closing_) {
      if (self->pending_ != nullptr) self->pending_->failed = true;
      if (self->options_.reconnect) {
        self->link_lost_ = true;
        self->lost_state_ = state;
      } else {
        self->ended_ = true;
      }
    }
  }
  self->changed_.notify_all();
}

std::unique_ptr<ReconnectingSession::Link> ReconnectingSession::OpenLink(std::string* error) {
  auto link = std::make_unique<Link>();
  link->session = this;
  std::array<int32_t, 4> address = options_.address;
  if (!_Brivex_OpenConnection_MAINPORT(address.data(), &OnData, link.get(), &OnEvent, link.get(),
                                       &link->id)) {
    *error = options_.describe_failure ? options_.describe_failure() : LastError();
    if (link->id != nullptr) _Brivex_CloseConnection(&link->id);
    return nullptr;
  }
  std::unique_lock lock(mutex_);
  // closing_ is part of the condition so that Close, which joins the supervisor, need not sit out
  // open_timeout_ms.
  bool settled = changed_.wait_for(lock, std::chrono::milliseconds(options_.open_timeout_ms), [&] {
    return closing_ || link->state == 0 || link->state == 1 || link->state == 2;
  });
  if (settled && link->state == 1) {
    lock.unlock();
    link->error_at_open = LastError();
    return link;
  }
  const bool closing = closing_;
  lock.unlock();
  if (closing) {
    *error = "closed";
  } else if (!settled) {
    *error = "no TCP connection to " + options_.address_text + ":8010 within " +
             std::to_string(options_.open_timeout_ms) + " ms";
  } else {
    *error = "TCP connection to " + options_.address_text + ":8010 failed";
    std::string last = LastError();
    if (last != "No Error") *error += ": " + last;
  }
  _Brivex_CloseConnection(&link->id);
  return nullptr;
}

bool ReconnectingSession::StartPolling(ComID id, std::string* error) {
  if (!mark_polled_) return true;
  if (_Brivex_RepetitiveAskSetTime(period_ms_, id) && mark_polled_(id) &&
      _Brivex_RepetitiveAskStart(id))
    return true;
  *error = "polling could not be started: " + LastError();
  return false;
}

bool ReconnectingSession::Open(std::string* error) {
  std::unique_ptr<Link> link = OpenLink(error);
  if (!link) return false;
  ComID id = link->id;
  {
    std::lock_guard lock(mutex_);
    // Installed, with Connected queued, before polling starts: OnData ignores links other than
    // link_, and the host sees the transition ahead of the first reply.
    link_ = std::move(link);
    up_since_ = last_reply_ = Clock::now();
    Transition connected;
    connected.kind = Transition::Kind::Connected;
    Push(connected);
  }
  if (!StartPolling(id, error)) {
    Close();
    return false;
  }
  if (options_.reconnect) supervisor_ = std::thread([this] { Supervise(); });
  return true;
}

// The join runs without the lock, which the supervisor needs to finish, and before the handle is
// closed, since the supervisor may still be starting polling on it. A second call finds no thread
// and no link.
void ReconnectingSession::Close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    ended_ = true;
  }
  changed_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  std::unique_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    link = std::move(link_);
  }
  // Once the close returns no callback of the link runs, so it may go.
  if (link) _Brivex_CloseConnection(&link->id);
}

void ReconnectingSession::Push(Transition transition) {
  transition.at = Clock::now();
  transition.wall = WallClock::now();
  Item item;
  item.is_reply = false;
  item.transition = std::move(transition);
  items_.push_back(std::move(item));
}

// A second loss inside an open gap queues another Lost but keeps the start: replies silent since
// 10 s, link lost at 20 s and reopened at 25 s make one gap of 15 s.
void ReconnectingSession::MarkDown(const std::string& reason, Clock::time_point since) {
  if (!down_) {
    down_ = true;
    down_since_ = since;
  }
  Transition lost;
  lost.kind = Transition::Kind::Lost;
  lost.reason = reason;
  Push(lost);
}

void ReconnectingSession::MarkBack(int tries) {
  if (!down_) return;
  down_ = false;
  const double gap = Seconds(Clock::now() - down_since_);
  ++gaps_.count;
  gaps_.total_seconds += gap;
  gaps_.longest_seconds = std::max(gaps_.longest_seconds, gap);
  Transition back;
  back.kind = Transition::Kind::Back;
  back.gap_seconds = gap;
  back.tries = tries;
  Push(back);
}

// Needs link_ still in place, as the library's error is added only if it differs from the one
// noted when that link connected.
std::string ReconnectingSession::LossReason(int32_t state) const {
  std::string reason = state == 2 ? "socket error" : "connection closed";
  const std::string last = LastError();
  if (link_ && last != link_->error_at_open && last != "No Error") reason += ": " + last;
  return reason;
}

void ReconnectingSession::Supervise() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || link_lost_; });
    if (closing_) return;
    link_lost_ = false;
    const Clock::time_point now = Clock::now();
    // A link that drops soon after reopening keeps the grown delay: with a 60 s threshold, one
    // lost after 5 s goes on from the current step.
    if (now - up_since_ >= options_.healthy_after) backoff_.Reset();
    MarkDown(LossReason(lost_state_), now);
    changed_.notify_all();
    // With link_ empty, callbacks of the old handle are ignored and Exchange waits. The handle is
    // closed unlocked because a callback still running may need mutex_.
    std::unique_ptr<Link> old = std::move(link_);
    lock.unlock();
    // Gone at once, so that a dead handle neither polls nor logs while we wait.
    if (old) _Brivex_CloseConnection(&old->id);
    old.reset();
    lock.lock();
    for (int tries = 1;; ++tries) {
      if (changed_.wait_for(lock, backoff_.Next(), [&] { return closing_; })) return;
      lock.unlock();
      std::string error;
      std::unique_ptr<Link> link = OpenLink(&error);
      lock.lock();
      // The new link can drop before the lock is back; OnEvent then changed only the link's own
      // state, so it is checked here and counts as a failed try.
      if (closing_ || !link || link->state != 1) {
        if (link) {
          lock.unlock();
          _Brivex_CloseConnection(&link->id);
          lock.lock();
        }
        if (closing_) return;
        continue;
      }
      // Installed before polling restarts, so that its first reply is not missed.
      ComID id = link->id;
      link_ = std::move(link);
      up_since_ = last_reply_ = Clock::now();
      MarkBack(tries);
      lock.unlock();
      changed_.notify_all();
      std::string polling_error;
      const bool polling = StartPolling(id, &polling_error);
      lock.lock();
      // Things may have changed while unlocked, so only a link still installed and not already
      // marked lost is flagged.
      if (!polling && link_ && link_->id == id && !link_lost_) {
        // A link that takes no polling is no better than a lost one: start over.
        link_lost_ = true;
        lost_state_ = link_->state;
      }
      break;
    }
  }
}

ReconnectingSession::Wait ReconnectingSession::Next(int timeout_ms,
                                                    const std::function<bool()>& interrupted,
                                                    Reply* reply, Transition* transition) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  while (items_.empty()) {
    // Queued items are delivered before Ended. interrupted runs under mutex_, so it must not call
    // Connected, GapStatistics or another method that locks it.
    if (ended_) return Wait::Ended;
    if (interrupted && interrupted()) return Wait::Interrupted;
    const Clock::time_point now = Clock::now();
    // Silence is noticed only here, while the host waits on an empty queue. The gap is dated back
    // to the last reply, and MarkDown queues the item taken after the break.
    if (options_.silence_ms > 0 && mark_polled_ && !down_ && link_ && !link_lost_ &&
        now - last_reply_ >= std::chrono::milliseconds(options_.silence_ms)) {
      MarkDown("no reply for " + std::to_string(options_.silence_ms) + " ms", last_reply_);
      break;
    }
    if (now >= deadline) return Wait::Timeout;
    changed_.wait_for(lock,
                      std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item.is_reply) {
    *reply = item.reply;
    return Wait::Reply;
  }
  *transition = std::move(item.transition);
  return Wait::Transition;
}

bool ReconnectingSession::Exchange(const std::function<bool(ComID)>& mark,
                                   const std::function<bool(const RegisterImage&)>& is_answer,
                                   int timeout_ms, RegisterImage* answer, std::string* error) {
  // One deadline covers the whole exchange: with 1000 ms, a link that returns after 700 leaves 300
  // for the answer.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  auto up = [&] { return link_ && !link_lost_ && link_->state == 1; };
  if (!changed_.wait_until(lock, deadline, [&] { return ended_ || pending_ == nullptr; }) ||
      !changed_.wait_until(lock, deadline, [&] { return ended_ || up(); }) || ended_) {
    *error = ended_ ? "connection to " + options_.address_text + " lost"
                    : "no connection to " + options_.address_text + " within " +
                          std::to_string(timeout_ms) + " ms";
    return false;
  }
  Pending pending;
  pending.is_answer = is_answer;
  // Registered before sending, so a quick answer finds it. The object is on this stack, so
  // pending_ must be cleared under the lock before returning.
  pending_ = &pending;
  const ComID id = link_->id;
  lock.unlock();
  const bool sent = mark(id) && _Brivex_SendData_MAINPORT(id);
  const std::string send_error = sent ? std::string() : LastError();
  lock.lock();
  if (sent) changed_.wait_until(lock, deadline, [&] { return pending.answered || pending.failed; });
  pending_ = nullptr;
  changed_.notify_all();
  // Checked first: an answer that came before a loss still counts, even with failed set as well.
  if (pending.answered) {
    *answer = pending.image;
    return true;
  }
  if (!sent) {
    *error = send_error;
  } else if (pending.failed) {
    *error = "connection to " + options_.address_text +
             " lost while the request was pending; it was not sent again";
  } else {
    *error =
        "no reply from " + options_.address_text + " within " + std::to_string(timeout_ms) + " ms";
  }
  return false;
}

bool ReconnectingSession::Connected() const {
  std::lock_guard lock(mutex_);
  // Silence alone does not make this false, because down_ is not consulted.
  return link_ && !link_lost_ && link_->state == 1;
}

ReconnectingSession::Gaps ReconnectingSession::GapStatistics() const {
  std::lock_guard lock(mutex_);
  // Works on a copy, so an open gap is stored only by MarkBack: two closed gaps of 9 s in total
  // and one open for 4 s give 3 gaps and 13 s.
  Gaps gaps = gaps_;
  if (down_) {  // the gap still open counts up to now
    const double open = Seconds(Clock::now() - down_since_);
    ++gaps.count;
    gaps.total_seconds += open;
    gaps.longest_seconds = std::max(gaps.longest_seconds, open);
  }
  return gaps;
}

}  // namespace brivex_reconnect
