#include "velmora_sqlite/read_pool.hpp"

#include <sqlite3.h>

namespace velmora::sqlite {

ReadPool::ReadPool(std::filesystem::path path, OpenOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

ReadPool::Lease::~Lease() {
  if (owner_ != nullptr) owner_->returned(std::move(db_));
}

std::expected<ReadPool::Lease, Error> ReadPool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(Error::closed());
    ++lent_;
    if (!idle_.empty()) {
      Connection db = std::move(idle_.back());
      idle_.pop_back();
      lent_dbs_.push_back(db.raw());
      return Lease(this, std::move(db));
    }
  }
  // Counted as lent already, so a close waits for this open too.
  auto db = Connection::open(path_, options_);
  if (!db) {
    returned(Connection());
    return std::unexpected(std::move(db.error()));
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      lent_dbs_.push_back(db->raw());
      return Lease(this, std::move(*db));
    }
  }
  // A close began meanwhile: it waits for this open, and would not
  // interrupt a statement that has not started yet.
  returned(Connection());
  return std::unexpected(Error::closed());
}

void ReadPool::returned(Connection db) {
  {
    std::lock_guard lock(mu_);
    --lent_;
    if (db.is_open()) std::erase(lent_dbs_, db.raw());
    if (db.is_open() && !closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(db));
  }
  returned_.notify_all();
  // A connection the pool does not keep closes here, outside the lock.
}

void ReadPool::close(std::chrono::milliseconds wait) {
  closing_.store(true, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.clear();
  // Safe from another thread; a read under way fails with "interrupted" and
  // its connection comes back.
  for (sqlite3* db : lent_dbs_) sqlite3_interrupt(db);
  returned_.wait_for(lock, wait, [&] { return lent_ == 0; });
}

}  // namespace velmora::sqlite
