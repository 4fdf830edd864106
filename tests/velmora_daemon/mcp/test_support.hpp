#pragma once
// Fakes at the transport boundary and small helpers shared by the MCP tests.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/waiting.hpp"
#include "velmora_daemon/mcp/line_io.hpp"

namespace velmora::daemon::mcp::testing {

// The client's side of the server's input: a pipe whose read end the server
// reads. Lines pushed are written by a thread of the channel's, so a push
// never blocks the test however little the server reads; a burst goes in one
// write. close() is the end of input, once everything pushed is written.
class ChannelSource {
 public:
  ChannelSource() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    read_fd_ = p[0];
    write_fd_ = p[1];
    writer_ = std::thread([this] { write_loop(); });
  }
  ~ChannelSource() {
    close();
    writer_.join();
    ::close(read_fd_);
  }
  ChannelSource(const ChannelSource&) = delete;
  ChannelSource& operator=(const ChannelSource&) = delete;

  // The end the server reads.
  [[nodiscard]] int fd() const { return read_fd_; }

  void push(std::string line) { push_bytes(std::move(line) + "\n"); }
  void push(const nlohmann::json& message) { push(message.dump()); }
  // Several lines in one write.
  void push_burst(const std::vector<std::string>& lines) {
    std::string data;
    for (const auto& l : lines) data += l + "\n";
    push_bytes(std::move(data));
  }
  // Bytes as they are, e.g. part of a line.
  void push_bytes(std::string data) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(data));
    }
    wake_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
  }
  // True once everything pushed so far is in the pipe (a generous bound
  // guards a hung server).
  bool wait_written() {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(60), [&] { return queue_.empty() && !writing_; });
  }
  // Bytes pushed that the server has not read yet: in the pipe or not yet
  // written to it.
  std::size_t unread() {
    int in_pipe = 0;
    (void)::ioctl(read_fd_, FIONREAD, &in_pipe);
    std::lock_guard lock(mutex_);
    std::size_t n = static_cast<std::size_t>(in_pipe) + left_in_write_;
    for (const auto& d : queue_) n += d.size();
    return n;
  }

 private:
  void write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) break;
      std::string data = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      left_in_write_ = data.size();
      lock.unlock();
      for (std::size_t off = 0; off < data.size();) {
        const ssize_t n = ::write(write_fd_, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
        std::lock_guard l(mutex_);
        left_in_write_ = data.size() - off;
      }
      lock.lock();
      writing_ = false;
      left_in_write_ = 0;
      wake_.notify_all();
    }
    ::close(write_fd_);
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t left_in_write_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  std::thread writer_;
};

// The client's side of the server's output: a pipe of one page whose write
// end the server writes, read line by line by a thread of the sink's unless
// hold() stops it (a client that stops reading). wait_for(n) blocks until n
// lines are there.
class ChannelSink {
 public:
  ChannelSink() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    read_fd_ = p[0];
    write_fd_ = p[1];
    (void)::fcntl(write_fd_, F_SETPIPE_SZ, 4096);  // the smallest, so a held client fills it at once
    reader_ = std::thread([this] { read_loop(); });
  }
  ~ChannelSink() {
    release();
    close_write_end();
    reader_.join();
    ::close(read_fd_);
  }
  ChannelSink(const ChannelSink&) = delete;
  ChannelSink& operator=(const ChannelSink&) = delete;

  // The end the server writes.
  [[nodiscard]] int fd() const { return write_fd_; }

  // Stops reading until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    wake_.notify_all();
  }
  // The first n lines, once written (a generous bound guards a hung server).
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    const bool ok = wake_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_.size() >= n || ended_; });
    if (!ok || lines_.size() < n) return lines_;
    return {lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  nlohmann::json message(std::size_t i) {
    auto lines = wait_for(i + 1);
    return lines.size() > i ? nlohmann::json::parse(lines[i]) : nlohmann::json();
  }
  // The ids of the first n lines.
  std::vector<nlohmann::json> ids(std::size_t n) {
    std::vector<nlohmann::json> out;
    for (const auto& l : wait_for(n)) out.push_back(nlohmann::json::parse(l)["id"]);
    return out;
  }
  // The first line whose id is `id` not taken yet, once written (a generous
  // bound guards a hung server); taken by this.
  std::optional<nlohmann::json> with_id(const nlohmann::json& id) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    wake_.wait_for(lock, std::chrono::seconds(60), [&] {
      found = find_id(id, true);
      return found || ended_;
    });
    return found;
  }
  // Whether a line with this id, not taken yet, has been read by now.
  bool has_id(const nlohmann::json& id) {
    std::lock_guard lock(mutex_);
    return find_id(id, false).has_value();
  }
  // Bytes the server wrote that the client has not read yet.
  [[nodiscard]] std::size_t in_pipe() const {
    int n = 0;
    (void)::ioctl(read_fd_, FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }
  // What was read so far.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line the server wrote: call once the server has returned.
  std::vector<std::string> finish() {
    release();
    close_write_end();
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return ended_; });
    return lines_;
  }

 private:
  void close_write_end() {
    std::lock_guard lock(mutex_);
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  void read_loop() {
    LineBuffer buffer;
    std::vector<char> chunk(65536);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !held_; });
      }
      const ssize_t n = ::read(read_fd_, chunk.data(), chunk.size());
      if (n <= 0) {
        buffer.end();
      } else {
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        while (auto line = buffer.next()) lines_.push_back(std::move(line->text));
        if (n <= 0) ended_ = true;
      }
      wake_.notify_all();
      if (n <= 0) return;
    }
  }

  // Lines are indexed by id, in their order, as they are first looked for.
  std::optional<nlohmann::json> find_id(const nlohmann::json& id, bool take) {
    for (; indexed_ < lines_.size(); ++indexed_) {
      auto line = nlohmann::json::parse(lines_[indexed_], nullptr, false);
      if (line.is_object() && line.contains("id")) by_id_.emplace(line["id"].dump(), std::move(line));
    }
    const std::string key = id.dump();
    auto it = by_id_.lower_bound(key);
    if (it == by_id_.end() || it->first != key) return std::nullopt;
    nlohmann::json line = it->second;
    if (take) by_id_.erase(it);
    return line;
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> lines_;
  std::size_t indexed_ = 0;
  std::multimap<std::string, nlohmann::json> by_id_;  // lines not taken yet, by id
  bool held_ = false;
  bool ended_ = false;
  std::thread reader_;
};

using test_support::eventually;
using test_support::Gate;

inline nlohmann::json request(const nlohmann::json& id, std::string method,
                              nlohmann::json params = nlohmann::json()) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}
inline nlohmann::json notification(std::string method, nlohmann::json params = nlohmann::json()) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}
// A request line (a notification when `id` is empty) whose params hold a
// member with a name `name_length` bytes long above `objects` objects that
// each repeat a member: noting the repeats names that long path again for
// each, past the full reading's budget once there are a dozen or so (a line
// of a few hundred bytes). `more_params` opens the params.
inline std::string repeats_under_a_long_name(const std::string& method, std::size_t name_length, std::size_t objects,
                                             const std::string& id = "1", const std::string& more_params = "") {
  std::string list;
  for (std::size_t i = 0; i < objects; ++i) list += std::string(i ? "," : "") + R"({"a":0,"a":0})";
  return R"({"jsonrpc":"2.0",)" + (id.empty() ? "" : R"("id":)" + id + ",") + R"("method":")" + method +
         R"(","params":{)" + more_params + "\"" + std::string(name_length, 'n') + "\":[" + list + "]}}";
}

inline nlohmann::json initialize_params(std::string version = "2025-11-25") {
  return {{"protocolVersion", std::move(version)},
          {"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", "test-client"}, {"version", "0.0.1"}}}};
}

}  // namespace velmora::daemon::mcp::testing
