#pragma once
// std::mutex and std::shared_mutex as capabilities the thread-safety
// analysis knows (thread_annotations.hpp), with their scoped locks. They
// meet the standard's Lockable and SharedLockable requirements, so
// std::condition_variable_any waits on them.
#include <mutex>
#include <shared_mutex>

#include "velmora_common/thread_annotations.hpp"

namespace velmora::common {

class VELMORA_CAPABILITY("mutex") Mutex {
 public:
  void lock() VELMORA_ACQUIRE() { m_.lock(); }
  void unlock() VELMORA_RELEASE() { m_.unlock(); }
  [[nodiscard]] bool try_lock() VELMORA_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

class VELMORA_CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() VELMORA_ACQUIRE() { m_.lock(); }
  void unlock() VELMORA_RELEASE() { m_.unlock(); }
  [[nodiscard]] bool try_lock() VELMORA_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void lock_shared() VELMORA_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() VELMORA_RELEASE_SHARED() { m_.unlock_shared(); }
  [[nodiscard]] bool try_lock_shared() VELMORA_TRY_ACQUIRE(true) { return m_.try_lock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds `m` until it goes.
class VELMORA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VELMORA_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VELMORA_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds `m` shared until it goes.
class VELMORA_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) VELMORA_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() VELMORA_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds `m` exclusively until it goes.
class VELMORA_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) VELMORA_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() VELMORA_RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace velmora::common
