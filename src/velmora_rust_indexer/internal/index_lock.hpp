#pragma once
// Serialises the calls that check, build or load one semantic index: a mutex
// per lock path inside this process, then the file lock, which keeps other
// processes out. The file lock never waits, so a call that finds it held
// retries until the holder lets go or `stop` is requested.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "velmora_platform/file_lock.hpp"

namespace velmora::rust_indexer::internal {

class IndexLock {
 public:
  // The lock, or the reason it could not be had ("cancelled" when stopped).
  // When the lock file cannot be opened at all (a read-only index folder)
  // the call goes on with the in-process mutex alone: nothing can be
  // written there anyway, and reading stays possible.
  [[nodiscard]] static std::expected<IndexLock, std::string> acquire(const std::filesystem::path& lock_path,
                                                                     std::stop_token stop);

  IndexLock(IndexLock&&) noexcept = default;
  IndexLock& operator=(IndexLock&&) noexcept = default;

 private:
  IndexLock() = default;
  std::shared_ptr<std::timed_mutex> mutex_;  // keeps the mutex alive while locked
  std::unique_lock<std::timed_mutex> local_;
  std::optional<platform::FileLock> file_;
};

}  // namespace velmora::rust_indexer::internal
