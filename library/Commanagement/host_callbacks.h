// The host's side of one connection: the handle it knows the connection by, and its
// callbacks with their user data. The open export sets them before the transport exists
// (so before any thread but its own can call them) and nothing changes them afterwards,
// which is why they need no lock.
#pragma once

#include <cstdint>

#include "Brivex_DLLInterface.h"

class CHostCallbacks {
 public:
  // --- Set up (the opening thread, before the transport exists) ---
  void SetHandle(ComID handle) { handle_ = handle; }
  void SetMainPort(Data_Received_MAINPORT callback, void* user_data) {
    main_port_ = callback;
    main_port_user_ = user_data;
  }
  void SetRS232(Data_Received_RS232 callback, void* user_data) {
    rs232_ = callback;
    rs232_user_ = user_data;
  }
  void SetComEvent(::Com_Event callback, void* user_data) {
    com_event_ = callback;
    com_event_user_ = user_data;
  }

  // --- Use (any thread, once set up) ---
  ComID Handle() const { return handle_; }
  bool HasMainPort() const { return main_port_ != nullptr; }
  // A bridge connection: the host fetches the piece of each read event it is told of.
  bool HasRS232() const { return rs232_ != nullptr; }
  bool HasComEvent() const { return com_event_ != nullptr; }
  // Each calls a callback that is set (the caller has asked).
  void MainPort(const RegisterImage* registers) const {
    main_port_(main_port_user_, registers, handle_);
  }
  void RS232(int32_t count) const { rs232_(rs232_user_, count, handle_); }
  void ComEvent(int32_t state) const { com_event_(com_event_user_, state, handle_); }

 private:
  // The opaque value the host holds; the callbacks hand it back as their Id.
  ComID handle_ = nullptr;
  Data_Received_MAINPORT main_port_ = nullptr;
  void* main_port_user_ = nullptr;
  Data_Received_RS232 rs232_ = nullptr;
  void* rs232_user_ = nullptr;
  ::Com_Event com_event_ = nullptr;
  void* com_event_user_ = nullptr;
};
