/*
 * Times holding-register reads through libmodbus, with client and server in one process talking
 * over TCP. Start builds the register table, listens, launches the server thread and then
 * connects; after that, each TimeRead is one request that Serve answers from the table. The two
 * sides use separate contexts.
 */
#include "modbus_compare.h"

#include <modbus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace bench {
namespace {

constexpr int kPort = 1502;
constexpr int kRegisters = 100;

class LibmodbusPeer : public ModbusPeer {
 public:
  ~LibmodbusPeer() override {
    if (client_ != nullptr) {
      modbus_close(client_);  // the server thread sees the end of its connection
      modbus_free(client_);
    }
    // Joined before server_ and mapping_ are freed, because Serve uses both until it returns.
    if (thread_.joinable()) thread_.join();
    if (server_ != nullptr) {
      modbus_close(server_);
      modbus_free(server_);
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
  }

  bool Start(const std::string& address) {
    mapping_ = modbus_mapping_new(0, 0, kRegisters, 0);
    server_ = modbus_new_tcp(address.c_str(), kPort);
    if (mapping_ == nullptr || server_ == nullptr) return false;
    // Register 5 holds 15; the last, 99, holds 297.
    for (int i = 0; i < kRegisters; ++i) mapping_->tab_registers[i] = static_cast<uint16_t>(i * 3);
    // Listening before the client connects lets the connection wait in the backlog if Serve has
    // not reached accept yet.
    listen_fd_ = modbus_tcp_listen(server_, 1);
    if (listen_fd_ < 0) return false;
    thread_ = std::thread([this] { Serve(); });
    client_ = modbus_new_tcp(address.c_str(), kPort);
    return client_ != nullptr && modbus_connect(client_) == 0;
  }

  // `count` must not exceed kRegisters, the size of `values`. `*us` is written even when the read
  // fails, so check the result first.
  bool TimeRead(int count, double* us) override {
    uint16_t values[kRegisters];
    const auto start = std::chrono::steady_clock::now();
    const int read = modbus_read_registers(client_, 0, count, values);
    *us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return read == count;
  }

 private:
  void Serve() {
    if (modbus_tcp_accept(server_, &listen_fd_) < 0) return;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      // Zero means a request to ignore, so the loop goes on; a negative length, as when the client
      // closes, ends the thread.
      const int length = modbus_receive(server_, query);
      if (length > 0) {
        modbus_reply(server_, query, length, mapping_);
      } else if (length < 0) {
        return;
      }
    }
  }

  modbus_mapping_t* mapping_ = nullptr;
  modbus_t* server_ = nullptr;
  modbus_t* client_ = nullptr;
  int listen_fd_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ModbusPeer> StartModbusPeer(const std::string& address) {
  auto peer = std::make_unique<LibmodbusPeer>();
  if (!peer->Start(address)) {
    std::fprintf(stderr, "libmodbus peer did not start on %s:%d\n", address.c_str(), kPort);
    return nullptr;
  }
  return peer;
}

}  // namespace bench
