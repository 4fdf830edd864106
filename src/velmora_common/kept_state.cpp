/*
 * Takes stamps of files and runs the process-wide register of kept stores. A look pairs one clock
 * reading with the identity of each file. A later look is compared with it by paths and
 * identities, never by clock. Stores join the register when constructed and leave it when
 * destroyed, so listing or dropping kept state is a walk over that register under its mutex.
 */
#include "velmora_common/kept_state.hpp"

#include <algorithm>
#include <system_error>

namespace velmora::common {

namespace fs = std::filesystem;

FilesLook FilesLook::of(std::vector<fs::path> files) {
  FilesLook look;
  // The clock is read before the first stat, so a file changed between the two carries a time at
  // or past the reading and is not taken for an old change.
  look.taken_ns_ = file_clock_now_ns();
  look.ids_.reserve(files.size());
  for (const auto& f : files) look.ids_.push_back(file_identity(f));
  look.files_ = std::move(files);
  return look;
}

FileLookAt FileLookAt::of(int folder_fd, const char* name) {
  FileLookAt look;
  look.taken_ns_ = file_clock_now_ns();
  look.id_ = file_identity_at(folder_fd, name);
  return look;
}

FilesLook FilesLook::of_sqlite(const fs::path& db) {
  std::error_code ec;
  fs::path real = fs::canonical(db, ec);
  // A database that cannot be resolved, such as one not created yet, is looked at under the path
  // as given.
  if (ec) real = db;
  fs::path wal = real, journal = real;
  wal += "-wal";
  journal += "-journal";
  return of({real, std::move(wal), std::move(journal)});
}

FilesLook FilesLook::with(const FilesLook& other) const {
  FilesLook both = *this;
  // The earlier clock is the stricter one: a file must be settled against it to count for the
  // joined look.
  both.taken_ns_ = std::min(taken_ns_, other.taken_ns_);
  both.files_.insert(both.files_.end(), other.files_.begin(), other.files_.end());
  both.ids_.insert(both.ids_.end(), other.ids_.begin(), other.ids_.end());
  return both;
}

bool FilesLook::settled() const noexcept {
  return std::all_of(ids_.begin(), ids_.end(),
                     [&](const auto& id) { return !id || settled_before(*id, taken_ns_); });
}

bool FilesLook::same_as(const FilesLook& now) const noexcept { return files_ == now.files_ && ids_ == now.ids_; }

namespace {

struct KeptList {
  std::mutex mu;
  std::vector<internal::KeptBase*> stores;
};

KeptList& kept_list() {
  // Built on first use, so a store with static lifetime can register from any translation unit and
  // still finds the list alive when it is destroyed.
  static KeptList list;
  return list;
}

}  // namespace

namespace internal {

KeptBase::KeptBase(std::string name, KeptLimits limits) : name_(std::move(name)), limits_(limits) {
  auto& list = kept_list();
  std::lock_guard lock(list.mu);
  list.stores.push_back(this);
}

KeptBase::~KeptBase() {
  auto& list = kept_list();
  std::lock_guard lock(list.mu);
  std::erase(list.stores, this);
}

}  // namespace internal

std::vector<KeptInfo> kept_state_list() {
  auto& list = kept_list();
  std::lock_guard lock(list.mu);
  std::vector<KeptInfo> out;
  out.reserve(list.stores.size());
  // info() takes the store's own lock while the list lock is held, so code holding a store's lock
  // must not take the list lock.
  for (const auto* store : list.stores) out.push_back(store->info());
  return out;
}

void drop_all_kept_state() {
  auto& list = kept_list();
  std::lock_guard lock(list.mu);
  for (auto* store : list.stores) store->clear();
}

ScopedFileClockShift::ScopedFileClockShift(std::chrono::nanoseconds shift)
    : previous_(internal::file_clock_shift_ns().exchange(shift.count())) {}

ScopedFileClockShift::~ScopedFileClockShift() { internal::file_clock_shift_ns().store(previous_); }

}  // namespace velmora::common
