// helperctl's offline commands and its command line: no helper runs here,
// so a command that got as far as contacting it would end with 3, not 64.
#include <gtest/gtest.h>

#include "tests/support/run_command.h"
#include "tests/support/test_env.h"

namespace helper {
namespace {

using test::runCommand;
using namespace std::string_literals;

std::string helperctl() { return test::builtProgram("tools/helperctl/helperctl"); }

// Each command's exact output. A secret comes as an argument, from standard
// input (`-`) or from descriptor N (`--fd N`): one line, its newline
// dropped; anything else is refused before the helper is contacted.
TEST(HelperctlConfigTest, ExactOutputAndExitStatus) {
  const std::string url = "socks5://al%40ice:pw@proxy.example:1080";
  const std::string json =
      R"({"kind":"socks5","host":"proxy.example","port":1080,"username":"al@ice","password":"pw"})"
      "\n";
  const std::string goldenURL = "socks5://alice:p%22w%2F%5C@192.0.2.10:1080";
  const std::string golden = test::readFile(test::sourceDir() + "/tests/config/golden/socks5_credentials.yaml");
  const std::string invalid = "Невалидный proxy URL\n", usage = "\nRun `helperctl --help` for usage.\n";
  const std::string oneLine = "; expected the session token alone on one line\n";
  const struct {
    std::vector<std::string> args;
    int inputFd;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {{"parse-url", url}, 0, "", 0, json, ""},
      {{"parse-url", "HTTP://h:3128"}, 0, "", 0,
       R"({"kind":"http","host":"h","port":3128,"username":null,"password":null})" "\n", ""},
      {{"parse-url", "h:0"}, 0, "", 2, "", invalid},
      {{"render-config", goldenURL}, 0, "", 0, golden, ""},
      {{"render-config", "socks5://bad%20host:1"}, 0, "", 1, "",
       "mihomo не стартанул: upstream host содержит недопустимые символы: 'bad host'\n"},
      {{"render-config", "nonsense"}, 0, "", 2, "", invalid},
      {{"parse-url", "-"}, 0, url + "\n", 0, json, ""},
      {{"parse-url", "--fd", "3"}, 3, url, 0, json, ""},
      {{"parse-url", "-"}, 0, "", 64, "",
       "helperctl parse-url: standard input is empty; expected the proxy URL on one line\n"},
      {{"activate", "-"}, 0, "\n", 64, "",
       "helperctl activate: standard input is empty; expected the proxy URL on one line\n"},
      {{"heartbeat", "-"}, 0, "a\nb\n", 64, "", "helperctl heartbeat: standard input holds more than one line" + oneLine},
      {{"deactivate", "--fd", "3"}, 3, "token\n\n", 64, "",
       "helperctl deactivate: descriptor 3 holds more than one line" + oneLine},
      {{"activate", "--fd", "9"}, 0, "", 64, "", "helperctl activate: --fd 9: descriptor 9 is not open\n"},
      {{"heartbeat", "--fd", "-1"}, 0, "", 64, "",
       "helperctl: --fd: wants a file descriptor number (0 is standard input), not '-1'" + usage},
      {{"parse-url", "h:1", "--fd", "3"}, 3, "h:2", 64, "",
       "helperctl parse-url: the proxy URL is given both as an argument and with --fd; give it one way\n"},
      {{"deactivate"}, 0, "", 64, "",
       "helperctl deactivate: the session token is missing: give it as an argument, as - to read it from "
       "standard input, or with --fd N\nRun `helperctl deactivate --help` for usage.\n"},
      {{}, 0, "", 64, "", "helperctl: A subcommand is required" + usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{helperctl()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runCommand(argv, c.input, 30, c.inputFd);
    const std::string what = ::testing::PrintToString(c.args) + " <<< " + c.input;
    EXPECT_EQ(r.exitStatus, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

// The help of every command that takes a secret warns that an argument
// shows in the process list, and shows how to avoid that.
TEST(HelperctlConfigTest, Help) {
  EXPECT_NE(runCommand({helperctl(), "--help"}).out.find("render-config"), std::string::npos);
  for (const std::string command : {"parse-url", "render-config", "probe", "activate", "heartbeat", "deactivate"}) {
    const auto r = runCommand({helperctl(), command, "--help"});
    EXPECT_EQ(r.exitStatus, 0) << command;
    for (const auto& part : {"An argument is visible to every local user in the process list"s,
                             "`helperctl " + command + " - < file`", "Exit status"s}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << command << ": " << part;
    }
  }
}

}  // namespace
}  // namespace helper
