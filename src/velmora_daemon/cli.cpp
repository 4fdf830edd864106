/*
 * Turns the process arguments into a Cli value, or into a finished text with an exit status.
 * try_parse_cli walks the arguments once from left to right and returns at the first one that ends
 * the run, so whether help or an error comes out depends on their order. One option table drives
 * both the name lookup and the option list in the help. Printing and exiting are left to
 * parse_cli, which keeps the parser itself free of side effects.
 */
#include "velmora_daemon/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "velmora_common/utf8.hpp"

namespace velmora::daemon {

namespace {

constexpr std::string_view kName = "velmora-daemon";
constexpr std::string_view kAbout = "Velmora daemon: REST over a Unix socket, or MCP over stdio with --mcp";
constexpr std::string_view kLongAbout =
    "`velmora-daemon` command-line interface.\n"
    "\n"
    "Default mode serves the REST/JSON API over a Unix domain socket. With `--mcp` the process instead speaks the "
    "Model Context Protocol over stdin/stdout, wired to the same in-process [`Engine`] \u2014 the transport an MCP "
    "client uses when it launches a local server as a child process.";
constexpr std::string_view kUsage = "Usage: velmora-daemon [OPTIONS]";

// The values of the options in kOptions index the seen array in try_parse_cli, so they must stay
// below its size. Help has no table row and never gets a slot; a new option placed before it needs
// a larger array.
enum class Opt { Socket, Worker, Mcp, Workspace, Help };

struct OptionSpec {
  Opt id;
  std::string_view name;        // without the leading dashes
  std::string_view value_name;  // empty for a flag
  std::string_view help;
};

// The order here is the order of the help.
constexpr OptionSpec kOptions[] = {
    {Opt::Socket, "socket", "SOCKET",
     "Unix socket to listen on (REST mode only). Default: `$HOME/.velmora/daemon.sock`"},
    {Opt::Worker, "worker", "WORKER",
     "Path to the `velmora-pdf-worker` binary. Default: `/usr/local/lib/velmora/velmora-pdf-worker`"},
    {Opt::Mcp, "mcp", "", "Speak MCP over stdio instead of serving the REST API. Logs go to stderr in this mode"},
    {Opt::Workspace, "workspace", "WORKSPACE",
     "In `--mcp` mode, the workspace to bind. Omit to use the sole existing workspace (or create one if there are "
     "none); an error is returned if more than one workspace exists"},
};

std::string option_label(const OptionSpec& o) {
  std::string s = "--" + std::string(o.name);
  if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
  return s;
}

constexpr std::string_view kHelpLabel = "-h, --help";

std::string options_block(bool long_form) {
  std::string out = "Options:\n";
  if (long_form) {
    for (const auto& o : kOptions) out += "  " + option_label(o) + "\n      " + std::string(o.help) + "\n\n";
    out += "  " + std::string(kHelpLabel) + "\n      Print help (-h for a summary)\n";
    return out;
  }
  // The widest label sets the column. "--workspace <WORKSPACE>" has 23 characters, so "--socket
  // <SOCKET>" with 17 is followed by 23 - 17 + 2 = 8 spaces. Starting from the help label's size
  // keeps the subtraction in the lambda from going below zero for that line too.
  std::size_t width = kHelpLabel.size();
  for (const auto& o : kOptions) width = std::max(width, option_label(o).size());
  auto line = [&](const std::string& label, std::string_view help) {
    out += "  " + label + std::string(width - label.size() + 2, ' ') + std::string(help) + "\n";
  };
  for (const auto& o : kOptions) line(option_label(o), o.help);
  line(std::string(kHelpLabel), "Print help (--help for more)");
  return out;
}

// Arguments that are not valid UTF-8 are shown with U+FFFD in messages.
std::string printable(std::string_view arg) {
  if (common::is_valid_utf8(arg)) return std::string(arg);
  std::string out;
  // Once the argument is ill-formed, each non-ASCII byte is replaced by itself, so a valid
  // two-byte character in it also becomes two U+FFFD.
  for (unsigned char c : arg) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\uFFFD");
  return out;
}

CliExit usage_error(const std::string& message) {
  return CliExit{2, true,
                 "error: " + message + "\n\n" + std::string(kUsage) + "\n\nFor more information, run '" +
                     std::string(kName) + " --help'.\n"};
}

const OptionSpec* find_option(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

std::string short_help() {
  return std::string(kAbout) + "\n\n" + std::string(kUsage) + "\n\n" + options_block(false);
}

std::string long_help() {
  return std::string(kLongAbout) + "\n\n" + std::string(kUsage) + "\n\n" + options_block(true);
}

// Matches the raw text at any position, even where a value would stand, but not "--service=x".
// daemon_main asks before parsing, since try_parse_cli would reject the switch as an unknown
// option.
bool has_service_switch(std::span<const std::string> args) {
  for (const auto& a : args)
    if (a == "--service") return true;
  return false;
}

std::expected<Cli, CliExit> try_parse_cli(std::span<const std::string> args) {
  Cli cli;
  bool seen[4] = {false, false, false, false};
  bool only_positionals = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument and a lone "-" count as positional, and so does whatever follows "--".
    // None are accepted, so a "--" passes only as the last argument.
    if (only_positionals || arg.size() < 2 || arg[0] != '-') {
      return std::unexpected(usage_error("unexpected argument '" + printable(arg) + "'"));
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    if (arg == "-h") return std::unexpected(CliExit{0, false, short_help()});
    if (arg == "--help") return std::unexpected(CliExit{0, false, long_help()});
    if (arg[1] != '-') return std::unexpected(usage_error("unknown option '" + printable(arg) + "'"));

    std::string_view body = arg.substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first "=", so "--socket=a=b" gives the value "a=b" and "--socket=" gives an
    // empty one, which still counts as attached.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    // A bare "--help" has already returned above, so only the form with "=" gets here.
    if (body == "help") return std::unexpected(usage_error("option '--help' takes no value"));
    const OptionSpec* spec = find_option(body);
    if (spec == nullptr) return std::unexpected(usage_error("unknown option '" + printable(arg) + "'"));

    auto slot = static_cast<std::size_t>(spec->id);
    // Checked before the value is read, so a repeat is reported even when its value is missing.
    if (seen[slot]) return std::unexpected(usage_error("option '" + option_label(*spec) + "' given more than once"));
    seen[slot] = true;

    if (spec->value_name.empty()) {
      if (attached) {
        return std::unexpected(usage_error("option '" + option_label(*spec) + "' takes no value, got '" +
                                           printable(*attached) + "'"));
      }
      // An empty value_name marks a flag, and "mcp" is the only such row. A second flag would have
      // to be told apart by spec->id here.
      cli.mcp = true;
      continue;
    }

    std::string value;
    if (attached) {
      value = std::string(*attached);
    } else {
      // A following option is not taken as the value; "--socket=-x" passes one.
      bool next_is_option = i + 1 < args.size() && args[i + 1].size() > 1 && args[i + 1][0] == '-';
      // In "--socket --mcp" the value counts as missing, while a lone "-" or an empty argument is
      // taken as the value.
      if (i + 1 >= args.size() || next_is_option) {
        return std::unexpected(usage_error("option '" + option_label(*spec) + "' needs a value"));
      }
      // Moves the loop index too, so the value is not parsed again as an argument.
      value = args[++i];
    }
    switch (spec->id) {
      case Opt::Socket: cli.socket = std::filesystem::path(value); break;
      case Opt::Worker: cli.worker = std::filesystem::path(value); break;
      case Opt::Workspace:
        // The workspace is kept as text and must be UTF-8. The two paths above skip this check, so
        // file names with other bytes still work.
        if (!common::is_valid_utf8(value)) {
          return std::unexpected(usage_error("the value of '" + option_label(*spec) + "' is not valid UTF-8"));
        }
        cli.workspace = std::move(value);
        break;
      case Opt::Mcp:
      case Opt::Help: break;
    }
  }
  return cli;
}

Cli parse_cli(std::span<const std::string> args) {
  auto r = try_parse_cli(args);
  if (r) return *std::move(r);
  std::FILE* out = r.error().to_stderr ? stderr : stdout;
  std::fwrite(r.error().text.data(), 1, r.error().text.size(), out);
  std::fflush(out);
  // std::exit does not destroy the callers' local objects, so this has to run before they hold
  // anything that needs a clean shutdown; daemon_main creates its log guard afterwards.
  std::exit(r.error().status);
}

}  // namespace velmora::daemon
