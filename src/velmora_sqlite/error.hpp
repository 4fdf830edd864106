#pragma once
// velmora::sqlite::Error: one failed SQLite call, as SQLite reported it. Each
// component maps it to its own error type at its own boundary; the message
// text is SQLite's own, never reworded here.
#include <string>
#include <vector>

namespace velmora::sqlite {

// SQLite's result codes that callers tell apart (the values of sqlite3.h).
inline constexpr int kError = 1;
inline constexpr int kBusy = 5;
inline constexpr int kInterrupt = 9;
inline constexpr int kCorrupt = 11;
inline constexpr int kCantOpen = 14;
inline constexpr int kConstraint = 19;
inline constexpr int kMismatch = 20;
inline constexpr int kMisuse = 21;
inline constexpr int kNotADb = 26;
inline constexpr int kConstraintPrimaryKey = kConstraint | (6 << 8);

class Error {
 public:
  // A failure with SQLite's `extended_code` (a primary code is its own
  // extended code), SQLite's `message` and the files of the connection.
  Error(int extended_code, std::string message, std::vector<std::string> files = {});

  // The failure of any call on a closed connection or pool (code kMisuse).
  [[nodiscard]] static Error closed();
  // The file did not open at all (sqlite3_open_v2 failed): `file` is its path.
  [[nodiscard]] static Error not_opened(int extended_code, std::string message, std::string file);

  // SQLite's primary result code (kBusy, kCorrupt...).
  [[nodiscard]] int code() const { return extended_code_ & 0xFF; }
  // The extended result code (kConstraintPrimaryKey...).
  [[nodiscard]] int extended_code() const { return extended_code_; }
  // SQLite's own text: the connection's message for this failure, or the
  // code's generic text when the connection holds none.
  [[nodiscard]] const std::string& message() const { return message_; }
  // Every file of the connection (the main one, then attached ones), or the
  // path that did not open; empty for a closed connection.
  [[nodiscard]] const std::vector<std::string>& files() const { return files_; }

  // Another connection held the lock past the busy wait.
  [[nodiscard]] bool is_busy() const { return code() == kBusy; }
  // SQLite found the file damaged: SQLITE_CORRUPT or SQLITE_NOTADB.
  [[nodiscard]] bool is_damage() const { return code() == kCorrupt || code() == kNotADb; }
  // The connection or pool was closed before the call.
  [[nodiscard]] bool is_closed() const { return closed_; }
  // sqlite3_open_v2 itself failed (nothing of the file was read).
  [[nodiscard]] bool is_open_failure() const { return not_opened_; }

 private:
  int extended_code_;
  std::string message_;
  std::vector<std::string> files_;
  bool closed_ = false;
  bool not_opened_ = false;
};

}  // namespace velmora::sqlite
