#include "velmora_daemon/panic.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace velmora::daemon {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;

// Everything the signal path reads is filled in once, at installation.
struct PanicState {
  bool armed = false;
  bool have_file = false;
  char logs_dir[PATH_MAX] = {};
  char file_path[PATH_MAX] = {};
  char version[64] = {};
  struct sigaction previous[NSIG] = {};
  std::terminate_handler previous_terminate = nullptr;
};
PanicState g_state;

// Scratch space used only by the one thread that owns the report.
char g_mkdir_buf[PATH_MAX];
void* g_frames[kMaxFrames];
alignas(16) char g_alt_stack[64 * 1024];

// Thread id of the thread writing the report, 0 while nobody is.
std::atomic<pid_t> g_reporter{0};

// True when this thread now owns the report. False when it already did (a
// fault inside the report, or abort() after the terminate report); the
// caller then only hands over. Any other thread waits for the owner to end
// the process.
bool begin_report() {
  pid_t me = ::gettid();
  pid_t expected = 0;
  if (g_reporter.compare_exchange_strong(expected, me)) return true;
  if (expected == me) return false;
  for (;;) ::pause();
}

void write_bytes(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
void write_str(int fd, std::string_view s) { write_bytes(fd, s.data(), s.size()); }

void emit(int fd, std::string_view location, std::string_view message, int frames) {
  write_str(fd, "velmora panic\nversion:   ");
  write_str(fd, g_state.version);
  write_str(fd, "\nlocation:  ");
  write_str(fd, location);
  write_str(fd, "\nmessage:   ");
  write_str(fd, message);
  write_str(fd, "\nbacktrace:\n");
  if (frames > 0) ::backtrace_symbols_fd(g_frames, frames, fd);
}

// mkdir -p without allocating.
void make_dirs(const char* path) {
  std::size_t n = std::strlen(path);
  if (n == 0 || n >= sizeof g_mkdir_buf) return;
  std::memcpy(g_mkdir_buf, path, n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    if (g_mkdir_buf[i] == '/' || g_mkdir_buf[i] == '\0') {
      char c = g_mkdir_buf[i];
      g_mkdir_buf[i] = '\0';
      ::mkdir(g_mkdir_buf, 0755);  // failures show up as a failed open below
      g_mkdir_buf[i] = c;
    }
  }
}

// The report itself: file first (failures ignored), then stderr with a
// trailing empty line.
void write_report(std::string_view location, std::string_view message) {
  int frames = ::backtrace(g_frames, kMaxFrames);
  if (g_state.have_file) {
    make_dirs(g_state.logs_dir);
    int fd = ::open(g_state.file_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      emit(fd, location, message, frames);
      ::close(fd);
    }
  }
  emit(STDERR_FILENO, location, message, frames);
  write_str(STDERR_FILENO, "\n");
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "fatal signal";
  }
}

// "0x" and lower-case hex digits into `out` (at least 19 bytes).
std::size_t format_hex(std::uintptr_t v, char* out) {
  char tmp[16];
  std::size_t n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out[0] = '0';
  out[1] = 'x';
  for (std::size_t i = 0; i < n; ++i) out[2 + i] = tmp[n - 1 - i];
  return n + 2;
}

void on_fatal_signal(int sig, siginfo_t*, void* context) {
  int saved_errno = errno;
  if (begin_report()) {
    char location[32];
    std::string_view where = "unknown";
#if defined(__x86_64__)
    if (context != nullptr) {
      auto* uc = static_cast<ucontext_t*>(context);
      auto pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
      where = std::string_view(location, format_hex(pc, location));
    }
#elif defined(__aarch64__)
    if (context != nullptr) {
      auto* uc = static_cast<ucontext_t*>(context);
      where = std::string_view(location, format_hex(static_cast<std::uintptr_t>(uc->uc_mcontext.pc), location));
    }
#else
    (void)context;
#endif
    write_report(where, signal_name(sig));
  }
  // Hand over: the previous disposition (default: die) takes the signal that
  // is raised now and delivered once this handler returns; a hardware fault
  // also recurs by itself.
  struct sigaction prev = g_state.previous[sig];
  if (prev.sa_handler == SIG_IGN) prev.sa_handler = SIG_DFL;
  ::sigaction(sig, &prev, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

void on_terminate() {
  if (begin_report()) {
    std::string message = "std::terminate called without an active exception";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        message = "unknown panic payload";
      }
    }
    write_report("unknown", message);
  }
  if (g_state.previous_terminate != nullptr) g_state.previous_terminate();
  std::abort();
}

bool copy_into(char* dst, std::size_t cap, std::string_view src) {
  if (src.size() >= cap) return false;
  std::memcpy(dst, src.data(), src.size());
  dst[src.size()] = '\0';
  return true;
}

}  // namespace

std::string panic_report_header(std::string_view version, std::string_view location, std::string_view message) {
  std::string out = "velmora panic\nversion:   ";
  out.append(version).append("\nlocation:  ").append(location).append("\nmessage:   ").append(message);
  out.append("\nbacktrace:\n");
  return out;
}

void install_panic_hook(const std::filesystem::path& logs_dir, std::string_view version) {
  if (g_state.armed) return;
  copy_into(g_state.version, sizeof g_state.version, version);
  std::string file = (logs_dir / ("panic-" + std::to_string(::getpid()) + ".log")).string();
  // A directory too long for the fixed buffers only loses the file; stderr
  // still gets the report.
  g_state.have_file = copy_into(g_state.logs_dir, sizeof g_state.logs_dir, logs_dir.string()) &&
                      copy_into(g_state.file_path, sizeof g_state.file_path, file);

  // The first backtrace() loads the unwinder, which allocates; do it now
  // rather than inside a signal handler.
  ::backtrace(g_frames, kMaxFrames);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);  // the main thread can report a stack overflow

  struct sigaction sa{};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, &g_state.previous[sig]);

  g_state.previous_terminate = std::set_terminate(on_terminate);
  g_state.armed = true;
}

void panic(std::string_view message, std::source_location where) {
  if (g_state.armed && begin_report()) {
    std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                           std::to_string(where.column());
    write_report(location, message);
  }
  std::abort();
}

}  // namespace velmora::daemon
