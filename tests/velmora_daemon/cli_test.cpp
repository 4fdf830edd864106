/*
 * Feeds argument vectors to try_parse_cli in process and checks the two outcomes it can have: a
 * filled Cli, or a CliExit with text, an exit status and the stream to print on. Accepted lines
 * are compared field by field, usage errors must carry status 2 for stderr, and help must carry
 * status 0 for stdout. The help texts are also compared with short_help() and long_help(), so the
 * parser and those functions cannot drift apart. The service switch is tested apart from the
 * parser, which does not accept --service=1 as an option.
 */
#include "velmora_daemon/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::daemon {
namespace {

// Puts a program name in front, as in argv. The parser skips that first element, which is why an
// empty list gives plain defaults and not an "unexpected argument" error.
std::expected<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "velmora-daemon");
  return try_parse_cli(args);
}

TEST(Cli, AcceptedCommandLines) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> socket, worker;
    bool mcp;
    std::optional<std::string> workspace;
  };
  // An option's value may follow as the next argument or after '='. "--socket=" therefore yields a
  // present but empty path, which differs from no --socket at all, and a lone "-" counts as a
  // value although it begins with a dash.
  const Row rows[] = {
      {"nothing: REST defaults", {}, std::nullopt, std::nullopt, false, std::nullopt},
      {"mcp with workspace", {"--mcp", "--workspace", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, std::nullopt, std::nullopt,
       true, "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
      {"any order, values after =", {"--worker=/w", "--mcp", "--socket=/s"}, "/s", "/w", true, std::nullopt},
      {"workspace without mcp is kept, not checked", {"--workspace", "not-a-ulid"}, std::nullopt, std::nullopt,
       false, "not-a-ulid"},
      {"empty value after =", {"--socket="}, "", std::nullopt, false, std::nullopt},
      {"lone dash is a value", {"--socket", "-"}, "-", std::nullopt, false, std::nullopt},
      {"non-UTF-8 path is kept as bytes", {"--worker", "/w\xFF"}, std::nullopt, "/w\xFF", false, std::nullopt},
      {"double dash with nothing after", {"--mcp", "--"}, std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parse(row.args);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    // The path is turned into a string inside the optional, so an absent path still compares as
    // nullopt and a mismatch prints readably.
    EXPECT_EQ(r->socket ? std::optional(r->socket->string()) : std::nullopt, row.socket);
    EXPECT_EQ(r->worker ? std::optional(r->worker->string()) : std::nullopt, row.worker);
    EXPECT_EQ(r->mcp, row.mcp);
    EXPECT_EQ(r->workspace, row.workspace);
  }
}

TEST(Cli, UsageErrors) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Options match by exact, case-sensitive name. After "--" everything is positional, so even
  // "--mcp" is refused there, and a known option in the place of a value leaves the option before
  // it without one.
  const Row rows[] = {
      {"unknown option", {"--bogus"}, "error: unknown option '--bogus'"},
      {"no version option", {"-V"}, "error: unknown option '-V'"},
      {"no long version option", {"--version"}, "error: unknown option '--version'"},
      {"service with a value is not the switch", {"--service=1"}, "error: unknown option '--service=1'"},
      {"service in another case", {"--Service"}, "error: unknown option '--Service'"},
      {"positional", {"serve"}, "error: unexpected argument 'serve'"},
      {"positional after double dash", {"--", "--mcp"}, "error: unexpected argument '--mcp'"},
      {"value given to the flag", {"--mcp=x"}, "error: option '--mcp' takes no value, got 'x'"},
      {"missing value at the end", {"--socket"}, "error: option '--socket <SOCKET>' needs a value"},
      {"option instead of a value", {"--workspace", "--mcp"}, "error: option '--workspace <WORKSPACE>' needs a value"},
      {"repeated option", {"--mcp", "--mcp"}, "error: option '--mcp' given more than once"},
      {"workspace not UTF-8", {"--workspace", "\xFF"},
       "error: the value of '--workspace <WORKSPACE>' is not valid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parse(row.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 2);
    EXPECT_TRUE(r.error().to_stderr);
    // Only the first line is compared in full; the usage text that follows is looked for
    // separately below.
    EXPECT_EQ(r.error().text.substr(0, r.error().text.find('\n')), row.message);
    EXPECT_NE(r.error().text.find("Usage: velmora-daemon [OPTIONS]"), std::string::npos);
  }
}

TEST(Cli, HelpTexts) {
  // Help wins over the options around it: --mcp comes first here and the result is still the help
  // exit.
  auto shrt = parse({"--mcp", "-h"});
  ASSERT_FALSE(shrt.has_value());
  EXPECT_EQ(shrt.error().status, 0);
  EXPECT_FALSE(shrt.error().to_stderr);
  EXPECT_EQ(shrt.error().text, short_help());
  EXPECT_EQ(short_help().substr(0, short_help().find('\n')),
            "Velmora daemon: REST over a Unix socket, or MCP over stdio with --mcp");

  auto lng = parse({"--help"});
  ASSERT_FALSE(lng.has_value());
  EXPECT_EQ(lng.error().status, 0);
  EXPECT_EQ(lng.error().text, long_help());
  const std::string text = long_help();
  // rfind with start position 0 can match only at the beginning, so this is a prefix check.
  EXPECT_EQ(text.rfind("`velmora-daemon` command-line interface.\n\nDefault mode serves the REST/JSON API", 0), 0u);
  EXPECT_NE(text.find("in-process [`Engine`] \xE2\x80\x94 the transport"), std::string::npos);

  const char* option_helps[] = {
      "Unix socket to listen on (REST mode only). Default: `$HOME/.velmora/daemon.sock`",
      "Path to the `velmora-pdf-worker` binary. Default: `/usr/local/lib/velmora/velmora-pdf-worker`",
      "Speak MCP over stdio instead of serving the REST API. Logs go to stderr in this mode",
      "In `--mcp` mode, the workspace to bind. Omit to use the sole existing workspace (or create one if there are "
      "none); an error is returned if more than one workspace exists",
  };
  for (const std::string& help : {short_help(), long_help()}) {
    // Starting from 0 with a strict comparison also means that no option text may open the help;
    // the summary line comes first.
    std::size_t last = 0;
    for (const char* h : option_helps) {
      SCOPED_TRACE(h);
      auto at = help.find(h);
      ASSERT_NE(at, std::string::npos);
      EXPECT_GT(at, last);  // listed in order
      last = at;
    }
  }
  // This phrase belongs to the long help, so finding it here would mean the two texts had been
  // mixed up.
  EXPECT_EQ(short_help().find("command-line interface"), std::string::npos);
}

TEST(Cli, ServiceSwitchIsExactAndAnywhere) {
  using V = std::vector<std::string>;
  // The switch is found even behind arguments the parser would refuse, because the list is
  // searched without being parsed.
  EXPECT_TRUE(has_service_switch(V{"velmora-daemon", "--bogus", "x", "--service"}));
  EXPECT_TRUE(has_service_switch(V{"--service"}));  // the program name counts too
  EXPECT_FALSE(has_service_switch(V{"velmora-daemon", "--service=1", "--SERVICE", "--services"}));
}

}  // namespace
}  // namespace velmora::daemon
