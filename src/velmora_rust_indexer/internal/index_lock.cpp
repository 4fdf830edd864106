/*
 * Takes the two locks of an index in a fixed order, the process's own mutex first and the file
 * lock second, polling each so that a stop request is noticed between tries. On a cancel the
 * half-built IndexLock is destroyed on return and gives back the mutex.
 */
#include "velmora_rust_indexer/internal/index_lock.hpp"

#include <chrono>
#include <map>
#include <thread>

namespace velmora::rust_indexer::internal {

namespace {

std::shared_ptr<std::timed_mutex> mutex_for(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<std::timed_mutex>> registry;
  std::lock_guard guard(registry_mu);
  // Entries are never removed, and the key is the path's text as given.
  auto& slot = registry[path.native()];
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  return slot;
}

constexpr auto kRetry = std::chrono::milliseconds(20);

}  // namespace

std::expected<IndexLock, std::string> IndexLock::acquire(const std::filesystem::path& lock_path, std::stop_token stop) {
  IndexLock lock;
  lock.mutex_ = mutex_for(lock_path);
  lock.local_ = std::unique_lock(*lock.mutex_, std::defer_lock);
  while (!lock.local_.try_lock_for(kRetry))
    if (stop.stop_requested()) return std::unexpected(std::string("cancelled"));
  for (;;) {
    auto file = platform::FileLock::acquire(lock_path);
    if (file) {
      lock.file_.emplace(std::move(*file));
      return lock;
    }
    if (file.error().kind == platform::LockError::Kind::Open) return lock;
    if (stop.stop_requested()) return std::unexpected(std::string("cancelled"));
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace velmora::rust_indexer::internal
