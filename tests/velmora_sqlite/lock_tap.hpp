#pragma once
// Counts the locks SQLite is refused on files opened while a LockTap lives:
// its VFS, made the default one, is SQLite's own with the lock calls of each
// opened file (xLock and, in WAL mode, xShmLock) counted when they answer
// SQLITE_BUSY. A busy handler asks for a lock again at each of its steps, so
// the count tells "refused once and given up" from "waiting", with no clock.
// One at a time; it outlives every connection opened while it is installed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace velmora::sqlite::testing {

class LockTap {
 public:
  LockTap() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "velmora-lock-tap";
    vfs_.pNext = nullptr;
    vfs_.xOpen = &LockTap::open;
    current_ = this;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~LockTap() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    current_ = nullptr;
  }
  LockTap(const LockTap&) = delete;
  LockTap& operator=(const LockTap&) = delete;

  [[nodiscard]] int refusals() const { return refusals_.load(); }
  void reset() { refusals_ = 0; }

 private:
  struct Table {
    const sqlite3_io_methods* real = nullptr;
    sqlite3_io_methods tapped{};
  };

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    LockTap& self = *current_;
    const int rc = self.real_->xOpen(self.real_, name, file, flags, out_flags);
    if (rc == SQLITE_OK && file->pMethods != nullptr) file->pMethods = self.tapped(file->pMethods);
    return rc;
  }

  const sqlite3_io_methods* tapped(const sqlite3_io_methods* real) {
    for (std::size_t i = 0; i < used_; ++i)
      if (tables_[i].real == real) return &tables_[i].tapped;
    EXPECT_LT(used_, tables_.size());
    Table& t = tables_[used_++];
    t.real = real;
    t.tapped = *real;
    t.tapped.xLock = &LockTap::lock;
    if (real->iVersion >= 2 && real->xShmLock != nullptr) t.tapped.xShmLock = &LockTap::shm_lock;
    return &t.tapped;
  }

  static const sqlite3_io_methods* real_of(sqlite3_file* file) {
    for (std::size_t i = 0; i < current_->used_; ++i)
      if (&current_->tables_[i].tapped == file->pMethods) return current_->tables_[i].real;
    return nullptr;
  }

  static int counted(int rc) {
    if (rc == SQLITE_BUSY) ++current_->refusals_;
    return rc;
  }
  static int lock(sqlite3_file* file, int level) { return counted(real_of(file)->xLock(file, level)); }
  static int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return counted(real_of(file)->xShmLock(file, offset, n, flags));
  }

  static inline LockTap* current_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::array<Table, 8> tables_{};
  std::size_t used_ = 0;
  std::atomic<int> refusals_{0};
};

}  // namespace velmora::sqlite::testing
