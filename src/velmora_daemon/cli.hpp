#pragma once
// The daemon's command line: four long options, no positional arguments.
// `--service` is not one of them; the start-up looks for it in the raw
// arguments before anything is parsed (has_service_switch).
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace velmora::daemon {

struct Cli {
  std::optional<std::filesystem::path> socket;  // REST mode only
  std::optional<std::filesystem::path> worker;  // PDF worker executable
  bool mcp = false;                             // serve MCP over stdio
  std::optional<std::string> workspace;         // MCP mode only; ULID text, checked later
};

// How a command line ends the process instead of yielding a Cli: help
// (status 0, stdout) or a usage error (status 2, stderr).
struct CliExit {
  int status;
  bool to_stderr;
  std::string text;  // complete output, ending with a line feed
};

// True when an argument (the program name included) is exactly "--service".
[[nodiscard]] bool has_service_switch(std::span<const std::string> args);

// Parses the process arguments, the first being the program name. Options
// may come in any order, each at most once, with the value as the next
// argument or after "=". Pure; thread-safe.
[[nodiscard]] std::expected<Cli, CliExit> try_parse_cli(std::span<const std::string> args);

// As try_parse_cli, but prints the help or the usage error and ends the
// process with its status instead of returning.
[[nodiscard]] Cli parse_cli(std::span<const std::string> args);

[[nodiscard]] std::string short_help();  // -h
[[nodiscard]] std::string long_help();   // --help

}  // namespace velmora::daemon
