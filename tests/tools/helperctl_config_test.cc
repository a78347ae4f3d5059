#include <gtest/gtest.h>

#include "tests/support/run_command.h"
#include "tests/support/test_env.h"

namespace helper {
namespace {

using test::runCommand;

std::string helperctl() { return test::builtProgram("tools/helperctl/helperctl"); }

TEST(HelperctlConfigTest, ParseUrlPrintsOneJsonObject) {
  const struct {
    std::string url;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"socks5://al%40ice:pw@proxy.example:1080", 0,
       "{\"kind\":\"socks5\",\"host\":\"proxy.example\",\"port\":1080,\"username\":\"al@ice\","
       "\"password\":\"pw\"}\n",
       ""},
      {"HTTP://h:3128", 0,
       "{\"kind\":\"http\",\"host\":\"h\",\"port\":3128,\"username\":null,\"password\":null}\n", ""},
      {"192.0.2.1:1080:u:", 0,
       "{\"kind\":\"socks5\",\"host\":\"192.0.2.1\",\"port\":1080,\"username\":\"u\",\"password\":null}\n",
       ""},
      {"h:0", 2, "", "Невалидный proxy URL\n"},
      {"   ", 2, "", "Невалидный proxy URL\n"},
  };
  for (const auto& c : cases) {
    const auto r = runCommand({helperctl(), "parse-url", c.url});
    EXPECT_EQ(r.exitStatus, c.status) << c.url;
    EXPECT_EQ(r.out, c.out) << c.url;
    EXPECT_EQ(r.err, c.err) << c.url;
  }
}

TEST(HelperctlConfigTest, RenderConfigPrintsTheExactFile) {
  const auto r = runCommand({helperctl(), "render-config", "socks5://alice:p%22w%2F%5C@192.0.2.10:1080"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, test::readFile(test::sourceDir() + "/tests/config/golden/socks5_credentials.yaml"));

  const auto refused = runCommand({helperctl(), "render-config", "socks5://bad%20host:1"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "mihomo не стартанул: upstream host содержит недопустимые символы: 'bad host'\n");

  const auto invalid = runCommand({helperctl(), "render-config", "nonsense"});
  EXPECT_EQ(invalid.exitStatus, 2);
  EXPECT_EQ(invalid.err, "Невалидный proxy URL\n");
}

// `-` reads standard input and --fd N descriptor N: one line, its newline
// dropped; anything else is refused before the helper is contacted (none
// runs here: reaching it would end with 3, not 64).
TEST(HelperctlConfigTest, SecretsComeFromStandardInputOrADescriptor) {
  const std::string json =
      "{\"kind\":\"socks5\",\"host\":\"proxy.example\",\"port\":1080,\"username\":\"al@ice\","
      "\"password\":\"pw\"}\n";
  const std::string url = "socks5://al%40ice:pw@proxy.example:1080";
  const std::string golden = test::readFile(test::sourceDir() + "/tests/config/golden/socks5_credentials.yaml");
  const std::string usage = "\nRun `helperctl --help` for usage.\n";
  const struct {
    std::vector<std::string> args;
    int inputFd;
    std::string input;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"parse-url", "-"}, 0, url + "\n", 0, json, ""},
      {{"parse-url", "--fd", "3"}, 3, url, 0, json, ""},
      {{"render-config", "-"}, 0, "socks5://alice:p%22w%2F%5C@192.0.2.10:1080\n", 0, golden, ""},
      {{"parse-url", "-"}, 0, "", 64, "",
       "helperctl parse-url: standard input is empty; expected the proxy URL on one line\n"},
      {{"activate", "-"}, 0, "\n", 64, "",
       "helperctl activate: standard input is empty; expected the proxy URL on one line\n"},
      {{"heartbeat", "-"}, 0, "a\nb\n", 64, "",
       "helperctl heartbeat: standard input holds more than one line; expected the session token alone on "
       "one line\n"},
      {{"deactivate", "--fd", "3"}, 3, "token\n\n", 64, "",
       "helperctl deactivate: descriptor 3 holds more than one line; expected the session token alone on "
       "one line\n"},
      {{"activate", "--fd", "9"}, 0, "", 64, "", "helperctl activate: --fd 9: descriptor 9 is not open\n"},
      {{"heartbeat", "--fd", "-1"}, 0, "", 64, "",
       "helperctl: --fd: wants a file descriptor number (0 is standard input), not '-1'" + usage},
      {{"parse-url", "h:1", "--fd", "3"}, 3, "h:2", 64, "",
       "helperctl parse-url: the proxy URL is given both as an argument and with --fd; give it one way\n"},
      {{"deactivate"}, 0, "", 64, "",
       "helperctl deactivate: the session token is missing: give it as an argument, as - to read it from "
       "standard input, or with --fd N\nRun `helperctl deactivate --help` for usage.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{helperctl()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runCommand(argv, c.input, 30, c.inputFd);
    const std::string what = c.args[0] + " " + c.args[1 % c.args.size()] + " <<< " + c.input;
    EXPECT_EQ(r.exitStatus, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(HelperctlConfigTest, HelpOfEveryCommandTakingASecretWarnsAboutTheProcessList) {
  for (const char* command : {"parse-url", "render-config", "probe", "activate", "heartbeat", "deactivate"}) {
    const auto help = runCommand({helperctl(), command, "--help"});
    EXPECT_EQ(help.exitStatus, 0) << command;
    EXPECT_NE(help.out.find("An argument is visible to every local user in the process list"), std::string::npos)
        << command;
    EXPECT_NE(help.out.find(std::string("`helperctl ") + command + " - < file`"), std::string::npos) << command;
  }
}

TEST(HelperctlConfigTest, UsageErrorsAndHelp) {
  const auto none = runCommand({helperctl()});
  EXPECT_EQ(none.exitStatus, 64);
  const auto unknown = runCommand({helperctl(), "frobnicate"});
  EXPECT_EQ(unknown.exitStatus, 64);
  const auto help = runCommand({helperctl(), "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("render-config"), std::string::npos);
  const auto subHelp = runCommand({helperctl(), "parse-url", "--help"});
  EXPECT_EQ(subHelp.exitStatus, 0);
  EXPECT_NE(subHelp.out.find("Exit status"), std::string::npos);
}

}  // namespace
}  // namespace helper
