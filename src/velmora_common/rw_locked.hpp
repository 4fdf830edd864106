#pragma once
// A value that can only be reached through a reader-writer lock: read()
// gives shared, const access, write() exclusive access; each guard holds the
// lock until it is destroyed. Callers that take two of these keep the order
// their owner documents.
#include <utility>

#include "velmora_common/mutex.hpp"

namespace velmora::common {

template <class T>
class RwLocked {
 public:
  class ReadGuard {
   public:
    [[nodiscard]] const T& operator*() const { return *value_; }
    [[nodiscard]] const T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    ReadGuard(SharedMutex& m, const T& v) : lock_(m), value_(&v) {}
    std::shared_lock<SharedMutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    [[nodiscard]] T& operator*() const { return *value_; }
    [[nodiscard]] T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    WriteGuard(SharedMutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<SharedMutex> lock_;
    T* value_;
  };

  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // Blocks while a writer holds the lock.
  [[nodiscard]] ReadGuard read() const { return ReadGuard(mutex_, value_); }
  // Blocks while anyone holds the lock.
  [[nodiscard]] WriteGuard write() { return WriteGuard(mutex_, value_); }

 private:
  mutable SharedMutex mutex_;
  T value_;
};

}  // namespace velmora::common
