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
