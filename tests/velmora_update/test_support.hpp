/*
 * Supplies what the update tests need to play a release server without leaving the machine. Tests
 * script FakeService by path, sign bytes with TestKey, build archives with make_tarball and then
 * inspect the recorded requests. The service answers on its server's threads while the test thread
 * changes routes, so the route table is guarded by a mutex. The archive and key helpers ignore
 * library errors, so a setup problem shows up later as a failing check in the test.
 */
#pragma once
// Shared pieces of the update tests: a scripted HTTP service on 127.0.0.1,
// an Ed25519 test key, tarballs written at test time and a temporary folder.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::update::testing {

using velmora::testing::ScopedEnv;

// Answers each path with a scripted status and body and records every
// request (method, path, headers, body).
class FakeService {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    std::string location;
  };
  struct Seen {
    std::string method, path, body;
    test_support::HttpRequest request;
    // A missing header and an empty one both give an empty string.
    std::string header(const std::string& name) const { return request.header(name).value_or(""); }
  };

  std::string base() const { return server_.base(); }
  // Replaces whatever the path answered before, including a redirect, since the new Route has an
  // empty location. It takes effect from the next request on.
  void route(const std::string& path, int status, std::string body,
             std::string content_type = "application/octet-stream") {
    std::lock_guard lk(mu_);
    routes_[path] = {status, std::move(body), std::move(content_type)};
  }
  // Answers 302 with the target in the Location header; the target is sent exactly as given.
  void redirect(const std::string& path, std::string to) {
    std::lock_guard lk(mu_);
    routes_[path] = {302, "", "text/plain", std::move(to)};
  }
  void default_status(int status) { default_status_ = status; }
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (auto& r : server_.requests()) out.push_back({r.method, r.path, r.body, r});
    return out;
  }

 private:
  // Called by the server for each request. The path must match exactly, so a doubled slash finds
  // no route and gets the default status, 404 unless changed. The reply is a copy, so a route may
  // be replaced while it is being sent.
  test_support::HttpReply answer(const test_support::HttpRequest& req) {
    std::lock_guard lk(mu_);
    auto it = routes_.find(req.path);
    if (it == routes_.end()) return {default_status_, "", {}};
    test_support::HttpReply out{it->second.status, it->second.body, {{"Content-Type", it->second.content_type}}};
    if (!it->second.location.empty()) out.headers.emplace_back("Location", it->second.location);
    return out;
  }

  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  // Atomic because default_status writes it without taking the mutex.
  std::atomic<int> default_status_{404};
  // Last, so it goes first: its threads end before the state they read.
  test_support::LoopbackHttpServer server_{[this](const test_support::HttpRequest& r) { return answer(r); }};
};

// An Ed25519 key pair made for one test.
class TestKey {
 public:
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  // The class owns the key and frees it in the destructor; a copy would free it twice.
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  std::array<std::uint8_t, 32> public_bytes() const {
    std::array<std::uint8_t, 32> out{};
    // OpenSSL reads this as the buffer size and writes back the length used, 32 for a raw Ed25519
    // public key.
    std::size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key_, out.data(), &len);
    return out;
  }
  // Returns the raw 64-byte signature, not hex or base64. Ed25519 hashes the message itself, so no
  // digest is named in the init call, and OpenSSL supports it only in the one-shot form used here.
  std::string sign(std::string_view message) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_;
};

struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink } type = Type::File;
  std::string path;
  std::string content;  // file content, or the link target
};

inline TarEntry file(std::string path, std::string content) {
  return {TarEntry::Type::File, std::move(path), std::move(content)};
}

// A gzip-compressed (or, with gzip false, plain) pax tar archive in memory.
inline std::string make_tarball(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Stops libarchive from padding the last block to the full block size, so the archive ends where
  // its data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  // The callback appends each chunk to out and returns its size to say that all of it was taken.
  // libarchive holds the address of out until the archive is closed.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0755);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Tar stores the size in the header ahead of the data, so it must be known before the
        // header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Type::Hardlink:
        // A hard link is a regular file entry with a link target; no size is set and no data
        // follows.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.type == TarEntry::Type::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the remaining compressed bytes into out, so it has to come before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

using test_support::TempDir;

// A file that cannot be opened reads as an empty string.
inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces existing content. The parent folder must already exist.
inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace velmora::update::testing
