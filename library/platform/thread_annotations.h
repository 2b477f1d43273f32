// Lock requirements the compiler checks. Under clang with -Wthread-safety (the
// `threadsafety` preset) every member marked GUARDED_BY is read or written only with its
// lock held, and every function marked REQUIRES is called only with it; other compilers
// see plain code. A capability need not be a lock (the send token is one too). The
// standard mutex carries no annotations, hence the small Mutex and MutexLock below, which
// the library uses for every lock that guards shared state.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BRIVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRIVEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRIVEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRIVEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRIVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRIVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BRIVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BRIVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BRIVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRIVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRIVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The capability is held from here on, though the analysis did not see it taken (it was
// taken on another thread, or under another name); costs nothing at run time.
#define ASSERT_CAPABILITY(x) BRIVEX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BRIVEX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRIVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// std::mutex that the analysis knows as a lock. Also a BasicLockable, so std::lock_guard
// still takes it (tests do), though the analysis only follows MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope. Lockable itself, so that a std::condition_variable_any
// can wait on it: the wait lets go of the mutex and takes it back before it returns,
// which the analysis rightly sees as the mutex held throughout. Waits are written as
// `while (!condition) cv.wait(lock);` so that the condition is read under the lock in
// the analysed function (a predicate lambda would be analysed on its own, lockless).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For std::condition_variable_any only; not for the code under the lock.
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// The condition variable that waits on a MutexLock.
using CondVar = std::condition_variable_any;

}  // namespace platform
