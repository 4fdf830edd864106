// The floor of the MCP round-trip bench: a stdio server that parses nothing
// it does not have to. Each line is one request; its "id" is copied into a
// fixed answer chosen by the method name; notifications get nothing. One
// read and one write per request when requests come one at a time, so its
// CPU per call is what the kernel and the process wake-ups cost.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace {

// The raw text of the top-level "id" value (a number or a string), or empty.
std::string_view id_of(std::string_view line) {
  auto at = line.find("\"id\":");
  if (at == std::string_view::npos) return {};
  at += 5;
  std::size_t end = at;
  if (end < line.size() && line[end] == '"') {
    end = line.find('"', end + 1);
    if (end == std::string_view::npos) return {};
    ++end;
  } else {
    while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
  }
  return line.substr(at, end - at);
}

std::string_view result_for(std::string_view line) {
  if (line.find("\"method\":\"initialize\"") != std::string_view::npos) {
    return R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"floor","version":"1"}})";
  }
  if (line.find("\"method\":\"tools/list\"") != std::string_view::npos) {
    return R"({"tools":[{"name":"trivial","description":"Answers a fixed small JSON object.","inputSchema":{"type":"object"}}]})";
  }
  if (line.find("\"method\":\"tools/call\"") != std::string_view::npos) {
    return R"({"content":[{"type":"text","text":"{\"entries\":[],\"total\":0}"}]})";
  }
  return "{}";
}

bool write_all(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::string buffer, out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    out.clear();
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(buffer.data() + start, nl - start);
      const std::string_view id = id_of(line);
      if (id.empty()) continue;
      out += R"({"jsonrpc":"2.0","id":)";
      out += id;
      out += R"(,"result":)";
      out += result_for(line);
      out += "}\n";
    }
    buffer.erase(0, start);
    if (!out.empty() && !write_all(out)) return 1;
  }
}
