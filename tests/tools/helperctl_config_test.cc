// helperctl's offline commands and its command line: no helper runs here,
// so a command that got as far as contacting it would end with 3, not 64.
// (helperctl against a helper is the service, attack and end-to-end
// tests'.)
#include <gtest/gtest.h>

#include "tests/support/run_command.h"
#include "tests/support/test_env.h"

namespace helper {
namespace {

using test::runCommand;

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
      {{"parse-url", "h:0"}, 0, "", 2, "", invalid},
      {{"render-config", goldenURL}, 0, "", 0, golden, ""},
      {{"render-config", "socks5://bad%20host:1"}, 0, "", 1, "",
       "mihomo не стартанул: upstream host содержит недопустимые символы: 'bad host'\n"},
      {{"parse-url", "-"}, 0, url + "\n", 0, json, ""},
      {{"parse-url", "--fd", "3"}, 3, url, 0, json, ""},
      {{"parse-url", "-"}, 0, "", 64, "",
       "helperctl parse-url: standard input is empty; expected the proxy URL on one line\n"},
      {{"heartbeat", "-"}, 0, "a\nb\n", 64, "", "helperctl heartbeat: standard input holds more than one line" + oneLine},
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

}  // namespace
}  // namespace helper
