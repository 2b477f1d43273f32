// An engine connected to a simulated module on loopback, with a host that records its
// callbacks (they run on the library's event thread) and lets the test wait for them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Commanagement/Commanagement.h"
#include "Senders/on_demand_sender.h"
#include "support/sim_fixture.h"

namespace engine_test {

class RecordingHost {
 public:
  struct Rs232Event {
    int32_t reported;            // the count the callback was given
    std::vector<uint8_t> exact;  // fetched with a capacity of that count
    std::vector<uint8_t> large;  // fetched again, with a capacity of 65000
  };

  static void OnData(void* user, const RegisterImage* registers, ComID) {
    auto* host = static_cast<RecordingHost*>(user);
    const RegisterImage image = *registers;
    std::function<void(const RegisterImage&)> on_data;
    {
      std::lock_guard lock(host->mutex_);
      on_data = host->on_data_;
    }
    // Outside the lock, as it may close the connection, which reports a state change;
    // and before the image is recorded, so that a test seeing it knows the call is done.
    if (on_data) on_data(image);
    std::lock_guard lock(host->mutex_);
    host->images_.push_back(image);
    host->changed_.notify_all();
  }
  static void OnRs232(void* user, int32_t count, ComID id) {
    auto* host = static_cast<RecordingHost*>(user);
    auto* engine = static_cast<CComManagement*>(id);
    Rs232Event event{count, std::vector<uint8_t>(static_cast<size_t>(std::max(count, 0))),
                     std::vector<uint8_t>(65000)};
    int32_t exact = count, large = 65000;
    engine->GetTransportData(event.exact.data(), &exact);
    engine->GetTransportData(event.large.data(), &large);
    event.exact.resize(static_cast<size_t>(exact));
    event.large.resize(static_cast<size_t>(large));
    std::lock_guard lock(host->mutex_);
    host->rs232_.push_back(std::move(event));
    host->changed_.notify_all();
  }
  static void OnState(void* user, int32_t state, ComID) {
    auto* host = static_cast<RecordingHost*>(user);
    std::lock_guard lock(host->mutex_);
    host->states_.push_back(state);
    host->changed_.notify_all();
  }

  // Runs on the event thread inside each data callback.
  void SetOnData(std::function<void(const RegisterImage&)> hook) {
    std::lock_guard lock(mutex_);
    on_data_ = std::move(hook);
  }

  // Waits until `done` holds for what has been recorded; true when it did in time.
  bool WaitUntil(
      const std::function<bool(const std::vector<RegisterImage>&, const std::vector<int32_t>&,
                               const std::vector<Rs232Event>&)>& done,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(images_, states_, rs232_); });
  }
  // Waits for a data callback after the first `after` ones whose image satisfies `match`.
  bool WaitForImage(size_t after, const std::function<bool(const RegisterImage&)>& match,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return WaitUntil(
        [&](const std::vector<RegisterImage>& images, const auto&, const auto&) {
          for (size_t i = after; i < images.size(); ++i) {
            if (match(images[i])) return true;
          }
          return false;
        },
        timeout);
  }
  size_t Calls() {
    std::lock_guard lock(mutex_);
    return images_.size();
  }
  std::vector<RegisterImage> Images() {
    std::lock_guard lock(mutex_);
    return images_;
  }
  std::vector<Rs232Event> Rs232Events() {
    std::lock_guard lock(mutex_);
    return rs232_;
  }
  std::vector<int32_t> States() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RegisterImage> images_;
  std::vector<int32_t> states_;
  std::vector<Rs232Event> rs232_;
  std::function<void(const RegisterImage&)> on_data_;
};

// Opens the engine on the module's main port (or bridge) the way the open export does.
class ModuleConnection {
 public:
  explicit ModuleConnection(bool main_port = true)
      : sim(brivex::test::StartSimulatorOnFreeLoopback()),
        c(std::make_unique<CComManagement>(InitialTestCapture{8, 0, 2, 5, 0, 0})) {
    if (!sim) return;
    c->SetIPAddressText(sim->Address());
    c->Host().SetHandle(
        c.get());  // no registry here: the host reaches the engine through its handle
    if (main_port) {
      c->Host().SetMainPort(&RecordingHost::OnData, &host);
    } else {
      c->Host().SetRS232(&RecordingHost::OnRs232, &host);
    }
    c->Host().SetComEvent(&RecordingHost::OnState, &host);
    c->AttachTransport(main_port, main_port ? brivex::sim::kMainPort : brivex::sim::kRs232Port);
  }
  ~ModuleConnection() {
    // As _Brivex_CloseConnection: the transport first, then the engine.
    if (c) c->DestroyTransport();
    c.reset();
  }

  bool Connected() {
    return sim != nullptr &&
           host.WaitUntil([](const auto&, const std::vector<int32_t>& states, const auto&) {
             return !states.empty() && states.back() == kStateOpened;
           });
  }
  // What _Brivex_SendData_MAINPORT does when ReadyToSend allows it.
  bool Send() {
    if (!c->TakeHostTurn()) return false;
    c->OnDemandSender().NewSend();
    return true;
  }
  void Ask(const std::function<void(CComManagement&)>& marks) { marks(*c); }
  void SetFaults(const std::function<void(brivex::sim::Faults&)>& change) {
    brivex::sim::Faults faults = sim->GetFaults();
    change(faults);
    sim->SetFaults(faults);
  }

  RecordingHost host;
  std::unique_ptr<brivex::sim::SimulatedModule> sim;
  std::unique_ptr<CComManagement> c;
};

}  // namespace engine_test
