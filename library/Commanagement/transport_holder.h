// The transport of one connection (CTransportHolder). Its members are defined beside the
// connection's attach and close paths, in Commanagement.cpp.
#pragma once

#include <memory>

#include "Commanagement/connection_lifecycle.h"
#include "Ethernetcom/Ethernetcom.h"
#include "platform/thread_annotations.h"

// The connection's transport and the lock every use of it takes. The pointer may be null;
// it is shared, so that a close from inside a callback can still reach the transport
// while a close on another thread is letting go of it.
class CTransportHolder {
 public:
  // Marks a build in progress; false (and nothing marked) once the connection closes.
  bool BeginAttach(ConnectionLifecycle& lifecycle) EXCLUDES(lock_);
  // Ends a build that threw: nothing installed.
  void AbortAttach() EXCLUDES(lock_);
  // Ends a build by installing `transport`, which comes back holding the replaced one.
  void Install(std::shared_ptr<CEthernetCom>& transport, ConnectionLifecycle& lifecycle)
      EXCLUDES(lock_);
  // Waits for a build in progress, then gives the transport to disconnect (may be null).
  std::shared_ptr<CEthernetCom> BeginDestroy(ConnectionLifecycle& lifecycle) EXCLUDES(lock_);
  // Lets go of `transport`, unless another has been installed meanwhile.
  void Release(const std::shared_ptr<CEthernetCom>& transport) EXCLUDES(lock_);
  // The transport (or null), to use outside the lock: for what may reach the host, which
  // may close the connection from inside its callback.
  std::shared_ptr<CEthernetCom> Shared() EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    return transport_;
  }
  // use(transport or null), under the lock.
  template <typename Use>
  auto With(Use&& use) EXCLUDES(lock_) {
    platform::MutexLock lock(lock_);
    return use(transport_.get());
  }

 private:
  platform::Mutex lock_;
  std::shared_ptr<CEthernetCom> transport_ GUARDED_BY(lock_);
  bool attaching_ GUARDED_BY(lock_) = false;
  platform::CondVar attached_;
};
