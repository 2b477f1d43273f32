#include "brivex_sim/simulated_module.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "Commanagement/wire_format.h"
#include "frame_answers.h"
#include "i2c_bus.h"
#include "module_state.h"
#include "pty.h"
#include "sockets.h"

namespace brivex::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes that may not leave before due. sent remembers how far a partial send got, and ends_answer
// marks an answer's last chunk so that a split answer is counted once.
struct Piece {
  Clock::time_point due;
  std::vector<uint8_t> bytes;
  size_t sent = 0;
  bool ends_answer = false;
};

// One accepted connection. in keeps bytes until they form a complete frame, and out is sent
// strictly from the front, so a piece that is not due holds back those behind it.
struct Client {
  Fd fd;
  bool main_port = true;
  std::vector<uint8_t> in;
  std::deque<Piece> out;
  std::vector<uint8_t> held;  // answers kept back by the merge fault
  int held_count = 0;
  std::vector<uint8_t> echo_held;  // bridge bytes kept back by rs232_echo_batch
  // Meaningful only while held_count is above zero.
  Clock::time_point held_deadline;
  // Set when the module reboots; the client is dropped once its queued and held answers have gone.
  bool close_after_flush = false;
  // Only marks the client. Reap destroys it at the end of the pass, because wanted_ still holds
  // raw pointers to clients until then.
  bool dead = false;
};

// A UDP answer waiting for its time (udp_reply_delay_ms), so that the loop goes on reading
// the requests that come meanwhile.
struct UdpAnswer {
  Clock::time_point due;
  std::vector<uint8_t> bytes;
  sockaddr_in to{};
  socklen_t to_length = 0;
  int copies = 1;  // two with udp_duplicate
  int loss_percent = 0;
  // An IP-change acknowledgement: the module moves once it has left.
  std::optional<std::pair<std::array<uint8_t, 4>, std::array<uint8_t, 4>>> change;
};

enum class Role { Wake, MainListen, Rs232Listen, Udp, UdpBroadcast, PtyMaster, Client };

// One descriptor to watch and how to handle it; client is set only for Role::Client.
struct Wanted {
  int fd;
  uint32_t events;
  Role role;
  Client* client;
};

}  // namespace

// Runs many modules on one thread by nesting their epoll descriptors in its own. It can run once:
// after Stop it takes no more modules.
class ModuleGroup::Impl {
 public:
  ~Impl() { Stop(); }
  bool Start(SimulatedModule::Impl& module, std::string* error);
  bool Run(std::string* error);
  void Stop();

 private:
  void Loop();

  Fd epoll_;  // watches each member's epoll descriptor, and wake_
  Fd wake_;
  // A module's position here is also its tag in epoll_, so the order must not change while the
  // group exists.
  std::vector<SimulatedModule::Impl*> members_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Used by the controlling side to refuse later calls, while stop_ is the atomic flag the loop
  // thread reads.
  bool stopped_ = false;
};

class SimulatedModule::Impl {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        state_(options_.identity, options_.state_file),
        bus_(options_.identity.mac),
        address_(options_.address) {
    state_.SetOutputsToInputs(options_.outputs_to_inputs);
  }

  ~Impl() { Stop(); }

  // own_thread false: a ModuleGroup's thread serves the module instead.
  bool Start(std::string* error, bool own_thread = true);
  void Stop();

  // For the group's thread, the only one to run them for a grouped module.
  void Arm();
  void Serve(int timeout_ms);
  int PollTimeout(Clock::time_point now) const;
  int EpollFd() const { return epoll_.get(); }
  // Closes everything once no thread serves the module any more.
  void Release();
  // Set once the group has accepted the module and cleared when the group stops; while it is set,
  // Stop passes to the group.
  ModuleGroup::Impl* group_ = nullptr;

  // Shared with the owner's threads, under mu_.
  mutable std::mutex mu_;
  // Notified at the end of every served pass, so waiters test their condition again after any
  // counter may have changed.
  mutable std::condition_variable changed_;
  // Must stay declared before state_, bus_ and address_, whose initialisers read it.
  Options options_;
  ModuleState state_;
  I2cBus bus_;
  Faults faults_;
  Counters counters_;
  std::minstd_rand random_{std::random_device{}()};  // guarded by mu_; UDP answer loss
  // The address last bound, which differs from options_.address after a move. It changes only when
  // a move has succeeded.
  std::string address_;
  std::string pty_path_;

 private:
  bool BindAll(const std::string& address, std::string* error);
  void Loop();
  void Accept(int listener, bool main_port);
  void ReadClient(Client& c, Clock::time_point now);
  void HandleMainInput(Client& c, Clock::time_point now);
  void Queue(Client& c, std::vector<uint8_t> bytes, const Faults& f, Clock::time_point now);
  void Emit(Client& c, std::vector<uint8_t> bytes, const Faults& f, Clock::time_point now);
  void HandleUdp(int fd);
  void FlushUdp(Clock::time_point now);
  void ReadPty(Clock::time_point now);
  void FlushDue(Clock::time_point now);
  void BeginMove(const std::array<uint8_t, 4>& to, const std::array<uint8_t, 4>& mask);
  void MoveStep(Clock::time_point now);
  void Reap();
  void SyncWatch(const std::vector<Wanted>& wanted);
  void Unwatch(int fd);

  // Owned by the loop thread once started.
  Fd wake_;
  // One epoll set per module (a group watches it as one descriptor), kept in step with the
  // wanted set by difference so a wait does not register and unregister every descriptor.
  Fd epoll_;
  struct Watch {
    uint32_t events;
    uint64_t seen;  // last loop pass that wanted this descriptor
  };
  std::unordered_map<int, Watch> watched_;
  uint64_t pass_ = 0;
  std::vector<Wanted> wanted_;                      // armed set of the current pass
  std::vector<std::pair<size_t, uint32_t>> ready_;  // index into wanted_, events
  Fd main_listen_, rs232_listen_, udp_, udp_broadcast_;
  Pty pty_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::deque<UdpAnswer> udp_out_;  // in the order they leave
  // An address change in progress. The old address and mask are kept so that the module can go
  // back to them.
  struct Move {
    bool active = false;
    bool returning = false;  // the new address never came: going back to the old one
    std::string to, from;
    std::array<uint8_t, 4> mask{}, old_mask{};
    Clock::time_point deadline, next_try;
  } move_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool started_ = false;
};

// Opens all three sockets into locals first, so a failure leaves the members unchanged and the
// call can be repeated. The broadcast socket is not among them, as it does not depend on the
// module's address.
bool SimulatedModule::Impl::BindAll(const std::string& address, std::string* error) {
  Fd main = ListenTcp(address, kMainPort, error);
  if (!main.valid()) return false;
  Fd rs232 = ListenTcp(address, kRs232Port, error);
  if (!rs232.valid()) return false;
  Fd udp = BindUdp(address, kUdpPort, false, error);
  if (!udp.valid()) return false;
  main_listen_ = std::move(main);
  rs232_listen_ = std::move(rs232);
  udp_ = std::move(udp);
  return true;
}

bool SimulatedModule::Impl::Start(std::string* error, bool own_thread) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // started_ is never cleared, so a module starts only once, even after Stop.
  if (started_) {
    *error = "already started";
    return false;
  }
  const auto ip = ParseIPv4(options_.address);
  const auto mask = ParseIPv4(options_.subnet_mask);
  if (!ip || !mask) {
    *error = "not an IPv4 address: " + (ip ? options_.subnet_mask : options_.address);
    return false;
  }
  if (!BindAll(options_.address, error)) return false;
  if (options_.udp_broadcast) {
    udp_broadcast_ = BindUdp("255.255.255.255", kUdpPort, true, error);
    if (!udp_broadcast_.valid()) return false;
  }
  if (options_.rs232_pty && !OpenPty(&pty_, error)) return false;
  wake_ = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) {
    *error = "eventfd failed";
    return false;
  }
  epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) {
    *error = "epoll_create1 failed";
    return false;
  }
  {
    std::lock_guard lock(mu_);
    state_.SetBoundAddress(*ip, *mask);
    // The start counts as a power-up: NBPOWERUP reads 1 and the saved user parameters are in the
    // registers before any client is served.
    state_.PowerUp();
    ++counters_.power_ups;
    pty_path_ = pty_.path;
  }
  started_ = true;
  // The thread comes last because the loop uses the sockets, wake_ and epoll_ without checking
  // whether setup has finished.
  if (own_thread) thread_ = std::thread([this] { Loop(); });
  return true;
}

void SimulatedModule::Impl::Stop() {
  if (group_ != nullptr) {
    group_->Stop();  // releases this module too, once the group's thread has ended
    return;
  }
  if (thread_.joinable()) {
    // The flag is set before the wake-up write, so the loop sees it when epoll_wait returns.
    // Without the write, an idle loop could sleep for up to a second before ending.
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  Release();
}

void SimulatedModule::Impl::Release() {
  wanted_.clear();
  ready_.clear();
  clients_.clear();
  udp_out_.clear();
  main_listen_.Reset();
  rs232_listen_.Reset();
  udp_.Reset();
  udp_broadcast_.Reset();
  pty_ = Pty{};
  watched_.clear();
  epoll_.Reset();
}

void SimulatedModule::Impl::Loop() {
  while (!stop_) {
    Arm();
    Serve(PollTimeout(Clock::now()));
  }
}

// Brings the epoll set in step with what the module waits for now. A group arms each module
// after serving it, so that descriptors opened by that pass (an accepted client, an answer
// now due) make the module's epoll descriptor ready before the group waits again.
void SimulatedModule::Impl::Arm() {
  wanted_.clear();
  auto add = [&](const Fd& fd, uint32_t ev, Role role, Client* c = nullptr) {
    // Leaves out what is closed at the moment, such as the listeners during an address move or a
    // terminal that was not requested.
    if (!fd.valid()) return;
    wanted_.push_back(Wanted{fd.get(), ev, role, c});
  };
  const Clock::time_point now = Clock::now();
  add(wake_, EPOLLIN, Role::Wake);
  add(main_listen_, EPOLLIN, Role::MainListen);
  add(rs232_listen_, EPOLLIN, Role::Rs232Listen);
  add(udp_, EPOLLIN, Role::Udp);
  add(udp_broadcast_, EPOLLIN, Role::UdpBroadcast);
  add(pty_.master, EPOLLIN, Role::PtyMaster);
  for (auto& c : clients_) {
    uint32_t ev = EPOLLIN;
    // Output readiness is asked for only when the front piece is due. A socket is writable most of
    // the time, so asking earlier would end each wait at once.
    if (!c->out.empty() && c->out.front().due <= now) ev |= EPOLLOUT;
    add(c->fd, ev, Role::Client, c.get());
  }
  SyncWatch(wanted_);
}

// One pass over an armed module: waits at most timeout_ms, handles what is ready, then sends
// what is due, moves the address and drops closed clients.
void SimulatedModule::Impl::Serve(int timeout_ms) {
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  ready_.clear();
  const int n = epoll_wait(epoll_.get(), events, kMaxEvents, timeout_ms);
  const Clock::time_point now = Clock::now();
  for (int i = 0; i < n; ++i) {
    // epoll_event is packed: copy its fields rather than bind references to them.
    const int fd = events[i].data.fd;
    const uint32_t got = events[i].events;
    const auto it =
        std::find_if(wanted_.begin(), wanted_.end(), [fd](const Wanted& w) { return w.fd == fd; });
    if (it != wanted_.end()) ready_.emplace_back(static_cast<size_t>(it - wanted_.begin()), got);
  }
  // Handled in the wanted set's order, as a scan of it would: a datagram that moves the
  // address must still come before the clients it ends.
  std::sort(ready_.begin(), ready_.end());
  for (const auto& [index, revents] : ready_) {
    const Wanted& w = wanted_[index];
    switch (w.role) {
      case Role::Wake: {
        uint64_t value;
        [[maybe_unused]] auto r = read(wake_.get(), &value, sizeof value);
        break;
      }
      case Role::MainListen:
        Accept(main_listen_.get(), true);
        break;
      case Role::Rs232Listen:
        Accept(rs232_listen_.get(), false);
        break;
      case Role::Udp:
      case Role::UdpBroadcast:
        HandleUdp(w.fd);
        break;
      case Role::PtyMaster:
        ReadPty(now);
        break;
      case Role::Client:
        if (revents & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadClient(*w.client, now);
        break;
    }
  }
  FlushUdp(Clock::now());
  FlushDue(Clock::now());
  MoveStep(Clock::now());
  Reap();
}

void SimulatedModule::Impl::SyncWatch(const std::vector<Wanted>& wanted) {
  ++pass_;
  for (const Wanted& w : wanted) {
    epoll_event ev{};
    ev.events = w.events;
    ev.data.fd = w.fd;
    auto [it, fresh] = watched_.try_emplace(w.fd, Watch{w.events, pass_});
    // The stamp marks the descriptor as wanted in this pass; entries left with an older stamp are
    // forgotten at the end.
    it->second.seen = pass_;
    if (fresh) {
      // Already in the set only if the map lost track of a descriptor that stayed open.
      if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, w.fd, &ev) != 0 && errno == EEXIST)
        epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, w.fd, &ev);
    } else if (it->second.events != w.events) {
      it->second.events = w.events;
      // A reused number whose earlier descriptor was closed is no longer in the set.
      if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, w.fd, &ev) != 0 && errno == ENOENT)
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, w.fd, &ev);
    }
  }
  // Anything else no longer wanted was closed, and a closed descriptor leaves the set by
  // itself; only the map has to forget it.
  std::erase_if(watched_, [&](const auto& entry) { return entry.second.seen != pass_; });
}

// Called just before the loop closes a descriptor it watches. The number is likely to come
// straight back (a rebind opens its sockets right after), and with the same events the
// difference would see nothing to register; forgetting it makes the next pass ADD it.
void SimulatedModule::Impl::Unwatch(int fd) {
  // Descriptors that were never watched, or were already forgotten, need no epoll call.
  if (fd < 0 || watched_.erase(fd) == 0) return;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

int SimulatedModule::Impl::PollTimeout(Clock::time_point now) const {
  Clock::time_point next = now + milliseconds(1000);
  for (const auto& c : clients_) {
    if (!c->out.empty()) next = std::min(next, c->out.front().due);
    if (c->held_count > 0) next = std::min(next, c->held_deadline);
  }
  if (!udp_out_.empty()) next = std::min(next, udp_out_.front().due);
  if (move_.active) next = std::min(next, move_.next_try);
  if (next <= now) return 0;
  return static_cast<int>(std::chrono::ceil<milliseconds>(next - now).count());
}

void SimulatedModule::Impl::Accept(int listener, bool main_port) {
  // Bounded: at most a backlog's worth per wake-up.
  for (int i = 0; i < 16; ++i) {
    Fd fd(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    // Any failure ends the round, above all the ordinary case that no connection is waiting.
    if (!fd.valid()) return;
    // Each answer leaves in one send; Nagle must not hold it back behind an unacknowledged
    // earlier answer until the peer's delayed acknowledgement comes.
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Client>();
    c->fd = std::move(fd);
    c->main_port = main_port;
    clients_.push_back(std::move(c));
    std::lock_guard lock(mu_);
    ++(main_port ? counters_.main_clients_accepted : counters_.rs232_clients_accepted);
  }
}

void SimulatedModule::Impl::ReadClient(Client& c, Clock::time_point now) {
  // A datagram handled earlier in this pass may have moved the address and ended this client.
  if (c.dead) return;
  uint8_t buffer[4096];
  // Reads at most one buffer per pass; what remains keeps the socket readable, so a busy client
  // cannot hold up the others.
  const ssize_t n = recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    c.dead = true;
    return;
  }
  if (n < 0) return;
  if (!c.main_port) {
    if (pty_.master.valid()) {
      [[maybe_unused]] auto w = write(pty_.master.get(), buffer, static_cast<size_t>(n));
    } else {
      int batch = 0;
      {
        std::lock_guard lock(mu_);
        batch = faults_.rs232_echo_batch;
      }
      c.echo_held.insert(c.echo_held.end(), buffer, buffer + n);  // echo
      // With a batch of 8, receives of 3 and 4 bytes are held, and 2 more make 9, which all leave
      // together. A batch of 0 or 1 echoes each receive at once.
      if (c.echo_held.size() >= static_cast<size_t>(batch)) {
        c.out.push_back(Piece{now, std::move(c.echo_held)});
        c.echo_held.clear();
      }
    }
    return;
  }
  c.in.insert(c.in.end(), buffer, buffer + n);
  HandleMainInput(c, now);
}

// Cuts the received bytes into frames by their length field and answers every complete
// frame; the answers of one received buffer leave together.
void SimulatedModule::Impl::HandleMainInput(Client& c, Clock::time_point now) {
  std::vector<uint8_t> reply;
  bool any = false, reset = false;
  Faults f;
  {
    // Held over the whole buffer because each frame may touch registers, the I2C bus and counters.
    // The faults are copied once, so all frames of one buffer are treated alike.
    std::lock_guard lock(mu_);
    f = faults_;
    size_t p = 0;
    while (c.in.size() - p >= wire::kHeaderSize) {
      const size_t length = wire::Get16(c.in.data() + p + 4);
      const size_t total = wire::kHeaderSize + length + wire::kChecksumSize;
      // An incomplete frame stays in c.in and is tried again when more bytes arrive.
      if (c.in.size() - p < total) break;
      const std::span<const uint8_t> frame(c.in.data() + p, total);
      any = true;
      // Counted before the checksum test, so a damaged frame appears both here and in
      // bad_checksum_frames.
      ++counters_.frames_by_code[wire::Get16(frame.data())];
      if (!wire::FrameChecksumValid(frame.data(), static_cast<int>(length))) {
        // A damaged frame gets no answer, but its length is still used to step to the next one.
        ++counters_.bad_checksum_frames;
      } else {
        MainAnswer a = AnswerMainFrame(frame, state_, bus_, f);
        reply.insert(reply.end(), a.bytes.begin(), a.bytes.end());
        reset = reset || a.reset;
      }
      p += total;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(p));
    // Runs after all frames of the buffer, so frames behind a RESETCPU are still answered from the
    // registers before the reboot, and several resets in one buffer make one power-up.
    if (reset) {
      state_.PowerUp();
      ++counters_.power_ups;
    }
  }
  // The faults below wait for a complete frame; a fragment triggers none of them.
  if (!any) return;
  if (!reply.empty() && (f.flood_bytes > 0 || f.flood_frames > 0)) {
    // The flood is appended to the real answer and travels with it as one, so delay, merge and
    // split apply to the whole.
    reply.insert(reply.end(), static_cast<size_t>(std::max(0, f.flood_bytes)), uint8_t{0});
    std::vector<uint8_t> unasked;
    {
      std::lock_guard lock(mu_);
      const uint8_t inputs[] = {wire::INPUTS};
      unasked = ReadAnswer(inputs, state_, false);
    }
    for (int k = 0; k < f.flood_frames; ++k) {
      reply.insert(reply.end(), unasked.begin(), unasked.end());
      // Every other extra frame gets a wrong last byte: with flood_frames at 3, the first and
      // third are damaged and the second is intact.
      if (k % 2 == 0) reply.back() ^= 0x5A;
    }
  }
  // By now the requests have been carried out, so register writes stay in effect although the
  // client gets no answer. The same holds for no_reply.
  if (f.close_mid_exchange) {
    c.dead = true;
  } else if (!reply.empty() && !f.no_reply) {
    Queue(c, std::move(reply), f, now);
  }
  if (reset) {
    // The module reboots: every connection goes once its answer has left.
    for (auto& other : clients_) other->close_after_flush = true;
  }
}

void SimulatedModule::Impl::Queue(Client& c, std::vector<uint8_t> bytes, const Faults& f,
                                  Clock::time_point now) {
  // An answer must also wait its turn when merging has just been switched off but an earlier one
  // is still held; it then joins that one below.
  if (!f.merge_replies && c.held_count == 0) {
    Emit(c, std::move(bytes), f, now);
    return;
  }
  c.held.insert(c.held.end(), bytes.begin(), bytes.end());
  // The first held answer starts the window. A second one releases both together; if none comes,
  // FlushDue sends the first alone at the deadline.
  if (++c.held_count == 1) c.held_deadline = now + milliseconds(f.merge_window_ms);
  if (c.held_count >= 2 || !f.merge_replies) {
    Emit(c, std::move(c.held), f, now);
    c.held.clear();
    c.held_count = 0;
  }
}

void SimulatedModule::Impl::Emit(Client& c, std::vector<uint8_t> bytes, const Faults& f,
                                 Clock::time_point now) {
  Clock::time_point due = now + milliseconds(std::max(0, f.reply_delay_ms));
  if (!c.out.empty()) due = std::max(due, c.out.back().due);  // keep the order of answers
  if (f.split_chunk <= 0 || bytes.size() <= static_cast<size_t>(f.split_chunk)) {
    c.out.push_back(Piece{due, std::move(bytes), 0, true});
    return;
  }
  const auto chunk = static_cast<size_t>(f.split_chunk);
  // Ten bytes with split_chunk 4 and split_gap_ms 20 become pieces of 4, 4 and 2 bytes, due 0, 20
  // and 40 ms after the first; only the last ends the answer.
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const size_t end = std::min(bytes.size(), at + chunk);
    c.out.push_back(Piece{due,
                          std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                               bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                          0, end == bytes.size()});
    due += milliseconds(std::max(0, f.split_gap_ms));
  }
}

void SimulatedModule::Impl::FlushDue(Clock::time_point now) {
  int answers = 0;
  for (auto& c : clients_) {
    if (c->dead) continue;
    // The merge window has run out. Emit comes before the sending loop, so an answer without
    // further delay leaves in this same call.
    if (c->held_count > 0 && c->held_deadline <= now) {
      Faults f;
      {
        std::lock_guard lock(mu_);
        f = faults_;
      }
      Emit(*c, std::move(c->held), f, now);
      c->held.clear();
      c->held_count = 0;
    }
    while (!c->out.empty() && c->out.front().due <= now) {
      Piece& piece = c->out.front();
      // MSG_NOSIGNAL turns a send to a closed connection into an error return; the default SIGPIPE
      // would end the whole process.
      const ssize_t n = send(c->fd.get(), piece.bytes.data() + piece.sent,
                             piece.bytes.size() - piece.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) c->dead = true;
        break;
      }
      piece.sent += static_cast<size_t>(n);
      // The socket took only part of the piece; sent keeps the place for the next attempt.
      if (piece.sent < piece.bytes.size()) break;
      if (piece.ends_answer && c->main_port) ++answers;
      c->out.pop_front();
    }
    // Tested after sending, so the reboot answer goes first. Held answers count too, or a merged
    // answer would be cut off.
    if (c->close_after_flush && c->out.empty() && c->held_count == 0) c->dead = true;
  }
  // Added up outside the lock and published once, after the sends.
  if (answers > 0) {
    std::lock_guard lock(mu_);
    counters_.main_answers_sent += answers;
  }
}

void SimulatedModule::Impl::ReadPty(Clock::time_point now) {
  uint8_t buffer[4096];
  const ssize_t n = read(pty_.master.get(), buffer, sizeof buffer);
  if (n <= 0) return;
  // Each connected RS-232 client gets its own copy, since clients may send at different speeds.
  for (auto& c : clients_)
    if (!c->main_port && !c->dead)
      c->out.push_back(Piece{now, std::vector<uint8_t>(buffer, buffer + n)});
}

void SimulatedModule::Impl::HandleUdp(int fd) {
  uint8_t buffer[65536];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) return;
  const Clock::time_point came = Clock::now();  // the delay counts from here
  std::vector<uint8_t> reply;
  std::optional<std::pair<std::array<uint8_t, 4>, std::array<uint8_t, 4>>> change;
  Faults f;
  {
    std::lock_guard lock(mu_);
    ++counters_.udp_requests;
    f = faults_;
    if (f.udp_no_reply) return;
    size_t p = 0;
    const auto size = static_cast<size_t>(n);
    while (size - p >= wire::kHeaderSize) {
      const size_t length = wire::Get16(buffer + p + 4);
      const size_t total = wire::kHeaderSize + length + wire::kChecksumSize;
      if (size - p < total) break;
      const uint8_t* frame = buffer + p;
      p += total;
      if (!wire::FrameChecksumValid(frame, static_cast<int>(length))) continue;
      const std::span<const uint8_t> payload(frame + wire::kHeaderSize, length);
      const uint16_t code = wire::Get16(frame);
      if (code == wire::kReadRequest) {
        const auto answer = ReadAnswer(payload, state_, f.foreign_type);
        reply.insert(reply.end(), answer.begin(), answer.end());
      } else if (code == wire::kIPChangeRequest && length == 14 &&
                 std::equal(payload.begin(), payload.begin() + 6, state_.identity().mac.begin())) {
        std::array<uint8_t, 4> ip{}, mask{};
        std::copy(payload.begin() + 6, payload.begin() + 10, ip.begin());
        std::copy(payload.begin() + 10, payload.begin() + 14, mask.begin());
        change.emplace(ip, mask);
      }
    }
  }
  auto queue = [&](std::vector<uint8_t> bytes) -> UdpAnswer& {
    if (f.udp_bad_checksum) bytes.back() ^= 0x5A;
    UdpAnswer answer;
    answer.due = came + milliseconds(std::max(0, f.udp_reply_delay_ms));
    // A delay made shorter meanwhile must not overtake an answer still waiting.
    if (!udp_out_.empty()) answer.due = std::max(answer.due, udp_out_.back().due);
    answer.bytes = std::move(bytes);
    answer.to = from;
    answer.to_length = from_length;
    answer.copies = f.udp_duplicate ? 2 : 1;
    answer.loss_percent = f.udp_loss_percent;
    udp_out_.push_back(std::move(answer));
    return udp_out_.back();
  };
  if (!reply.empty()) queue(std::move(reply));
  if (change) queue(wire::BuildFrame(wire::kIPChangeRequest, 0, {})).change = change;
  FlushUdp(Clock::now());  // without a delay, the answers leave at once
}

void SimulatedModule::Impl::FlushUdp(Clock::time_point now) {
  // Bounded by the queue, which only this loop fills.
  while (!udp_out_.empty() && udp_out_.front().due <= now) {
    UdpAnswer answer = std::move(udp_out_.front());
    udp_out_.pop_front();
    for (int copy = 0; copy < answer.copies; ++copy) {
      if (answer.loss_percent > 0) {
        std::lock_guard lock(mu_);
        if (std::uniform_int_distribution<int>(0, 99)(random_) < answer.loss_percent) {
          ++counters_.udp_answers_lost;
          continue;
        }
      }
      if (sendto(udp_.get(), answer.bytes.data(), answer.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&answer.to), answer.to_length) >= 0) {
        std::lock_guard lock(mu_);
        ++counters_.udp_answers;
      }
    }
    if (answer.change) {
      // Acknowledged from the old address, then the module leaves it: answers still waiting
      // would have had to go out of it.
      BeginMove(answer.change->first, answer.change->second);
      udp_out_.clear();
      return;
    }
  }
}

void SimulatedModule::Impl::BeginMove(const std::array<uint8_t, 4>& to,
                                      const std::array<uint8_t, 4>& mask) {
  std::array<uint8_t, 4> old_mask{};
  {
    std::lock_guard lock(mu_);
    const auto bytes = state_.Read(wire::SUBNETMASK, false);
    std::copy(bytes.begin(), bytes.end(), old_mask.begin());
    // address_ still names the last bound address, even if another request arrives by broadcast
    // while a move is under way.
    move_.from = address_;
  }
  for (const Fd* fd : {&main_listen_, &rs232_listen_, &udp_}) Unwatch(fd->get());
  main_listen_.Reset();
  rs232_listen_.Reset();
  udp_.Reset();
  // Their connections belong to the old address. They are only marked, since this may run while
  // Serve is still walking its ready list.
  for (auto& c : clients_) c->dead = true;
  move_.active = true;
  move_.returning = false;
  move_.to = FormatIPv4(to);
  move_.mask = mask;
  move_.old_mask = old_mask;
  move_.next_try = Clock::now();
  move_.deadline = move_.next_try + milliseconds(options_.rebind_timeout_ms);
}

// Binds the new address as soon as it is available; gives up after rebind_timeout_ms
// and goes back to the old address.
void SimulatedModule::Impl::MoveStep(Clock::time_point now) {
  if (!move_.active || now < move_.next_try) return;
  std::string error;
  if (BindAll(move_.to, &error)) {
    move_.active = false;
    {
      std::lock_guard lock(mu_);
      address_ = move_.to;
      state_.SetBoundAddress(*ParseIPv4(move_.to), move_.mask);
      if (!move_.returning) ++counters_.ip_changes;
    }
    // Called without mu_, so the callback may use Address() and the other locking methods. It runs
    // on the serving thread, so it must not call Stop, which joins that thread. It is also called
    // when the module returns to its old address.
    if (options_.on_address_change) options_.on_address_change(move_.to);
    return;
  }
  // The deadline applies only to the new address. Once returning, the old address is tried until
  // it can be bound.
  if (!move_.returning && now >= move_.deadline) {
    std::fprintf(stderr, "brivex-sim: %s; staying on %s\n", error.c_str(), move_.from.c_str());
    move_.returning = true;
    move_.to = move_.from;
    move_.mask = move_.old_mask;
    move_.next_try = now;
    return;
  }
  // A failed bind is tried again after 100 ms; PollTimeout takes this into account.
  move_.next_try = now + milliseconds(100);
}

void SimulatedModule::Impl::Reap() {
  std::erase_if(clients_, [this](const std::unique_ptr<Client>& c) {
    // Must come before the erase closes the descriptor, as its number may be reused at once.
    if (c->dead) Unwatch(c->fd.get());
    return c->dead;
  });
  {
    std::lock_guard lock(mu_);
    counters_.open_connections = static_cast<int>(clients_.size());
    state_.SetOpenConnections(counters_.open_connections);
  }
  // Sent even if nothing was dropped, because other steps of the pass may have changed counters
  // that a WaitFor caller watches.
  changed_.notify_all();
}

bool ModuleGroup::Impl::Start(SimulatedModule::Impl& module, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // Refused while running because the loop thread reads members_ without a lock.
  if (thread_.joinable() || stopped_) {
    *error = "the group already runs";
    return false;
  }
  if (!epoll_.valid()) {
    epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    wake_ = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A tag no member index can equal, so the loop recognises a wake-up as not being a module.
    ev.data.u64 = UINT64_MAX;
    if (!epoll_.valid() || !wake_.valid() ||
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
      *error = "cannot set up the group's epoll descriptor";
      return false;
    }
  }
  if (!module.Start(error, false)) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The index the module will have after the push_back below.
  ev.data.u64 = members_.size();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, module.EpollFd(), &ev) != 0) {
    *error = "cannot watch a module's epoll descriptor";
    module.Release();
    return false;
  }
  // Set only once the module is fully registered, so a failed Start leaves its Stop independent of
  // the group.
  module.group_ = this;
  members_.push_back(&module);
  return true;
}

bool ModuleGroup::Impl::Run(std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (thread_.joinable() || stopped_ || members_.empty()) {
    *error = members_.empty() ? "the group has no module" : "the group already runs";
    return false;
  }
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void ModuleGroup::Impl::Stop() {
  if (stopped_) return;
  // Set first, so later calls return at once, including those from the members' own destructors if
  // they reach the group again.
  stopped_ = true;
  if (thread_.joinable()) {
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  for (SimulatedModule::Impl* module : members_) {
    // Cleared before the release, so a member's later Stop takes its own path and never touches a
    // group that may be gone.
    module->group_ = nullptr;
    module->Release();
  }
  members_.clear();
  epoll_.Reset();
  wake_.Reset();
}

// A member is served when its epoll descriptor is ready (one of its own descriptors is) or
// when its own loop would have woken by time-out; serving it then re-arms it, so the next
// wait covers what the pass opened or made due.
void ModuleGroup::Impl::Loop() {
  // Room for one event per member and one for wake_. Both vectors are sized once, which is why
  // membership is fixed after Run.
  std::vector<epoll_event> events(members_.size() + 1);
  std::vector<char> ready(members_.size());
  // Before this the members' epoll sets are empty and could never become ready.
  for (SimulatedModule::Impl* module : members_) module->Arm();
  while (!stop_) {
    Clock::time_point now = Clock::now();
    int timeout = 1000;
    for (const SimulatedModule::Impl* module : members_)
      timeout = std::min(timeout, module->PollTimeout(now));
    const int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
    std::fill(ready.begin(), ready.end(), 0);
    for (int i = 0; i < n; ++i) {
      const uint64_t index = events[static_cast<size_t>(i)].data.u64;
      if (index < members_.size()) ready[index] = 1;
    }
    if (stop_) break;
    now = Clock::now();
    for (size_t k = 0; k < members_.size(); ++k) {
      SimulatedModule::Impl& module = *members_[k];
      if (!ready[k] && module.PollTimeout(now) > 0) continue;
      // Takes what is ready without waiting, since a blocking wait here would delay all other
      // members.
      module.Serve(0);
      module.Arm();
    }
  }
}

ModuleGroup::ModuleGroup() : impl_(std::make_unique<Impl>()) {}
ModuleGroup::~ModuleGroup() {
  impl_->Stop();
}
bool ModuleGroup::Start(SimulatedModule& module, std::string* error) {
  return impl_->Start(*module.impl_, error);
}
bool ModuleGroup::Run(std::string* error) {
  return impl_->Run(error);
}
void ModuleGroup::Stop() {
  impl_->Stop();
}

SimulatedModule::SimulatedModule(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
SimulatedModule::~SimulatedModule() {
  impl_->Stop();
}
bool SimulatedModule::Start(std::string* error) {
  return impl_->Start(error);
}
void SimulatedModule::Stop() {
  impl_->Stop();
}

// Replaces the whole set of faults. Pieces already queued keep their timing; later frames use the
// new values.
void SimulatedModule::SetFaults(const Faults& f) {
  std::lock_guard lock(impl_->mu_);
  impl_->faults_ = f;
}

Faults SimulatedModule::GetFaults() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->faults_;
}

void SimulatedModule::SetInputs(uint16_t bits) {
  std::lock_guard lock(impl_->mu_);
  impl_->state_.FreezeInputs(bits);
}

void SimulatedModule::SetAnalogInput(int k, float volts) {
  std::lock_guard lock(impl_->mu_);
  impl_->state_.FreezeAnalogInput(k, volts);
}

void SimulatedModule::UnfreezeInputs() {
  std::lock_guard lock(impl_->mu_);
  impl_->state_.Unfreeze();
}

void SimulatedModule::OverrideRegister(int address, std::vector<uint8_t> bytes) {
  std::lock_guard lock(impl_->mu_);
  impl_->state_.Override(address, std::move(bytes));
}

// Goes through the same Read as client requests, so overrides and the foreign-type fault show here
// too.
std::vector<uint8_t> SimulatedModule::RegisterBytes(int address) const {
  std::lock_guard lock(impl_->mu_);
  return impl_->state_.Read(address, impl_->faults_.foreign_type);
}

// During a move this still gives the old address, until the new one is bound.
std::string SimulatedModule::Address() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->address_;
}

// Returns a copy made at start, because pty_ itself belongs to the serving thread; it is empty
// when no terminal was requested.
std::string SimulatedModule::Rs232PtyPath() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->pty_path_;
}

Counters SimulatedModule::GetCounters() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->counters_;
}

bool SimulatedModule::WaitFor(const std::function<bool(const Counters&)>& done,
                              milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  // done runs with mu_ held, so it must look only at the counters it is given; calling a locking
  // method of the module would deadlock. It is tested once before waiting, and the result is false
  // if it still fails at the timeout.
  return impl_->changed_.wait_for(lock, timeout, [&] { return done(impl_->counters_); });
}

}  // namespace brivex::sim
