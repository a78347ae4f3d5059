// The helper executable end to end: start-up, sessions over real
// connections, admission of signed clients only, and the exit after its
// executable was replaced on disk.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "tests/service/service_fixture.h"

namespace helper::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kIdleStatus =
    R"({"$class":"CorvalethHelperStatus","isActive":false,"host":null,"since":0.0,"sessions":0,"version":"1.0.0","bridgePort":0})";

class ServiceTest : public ServiceFixture {
 protected:
  std::string status(Probe& p) { return field(p.call("status"), "status"); }
};

TEST_F(ServiceTest, StartsUpListeningAndReportsTheIdleRecord) {
  // The log file did not exist: one console line for it, none for the directory.
  const auto lines = helper().lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "[helper] chmod log file: errno=2 (ok если файл ещё не создан)");
  EXPECT_THAT(helper().messages("main"),
              ElementsAre("helper starting, version 1.0.0", "helper listening on tarn.CorvalethApp.helper.xpc"));
  struct stat st {};
  ASSERT_EQ(stat((root() + "/Library/Logs/CorvalethApp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root() + "/run/tarn.CorvalethApp.helper.xpc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  auto p = connectedProbe();
  EXPECT_EQ(status(*p), kIdleStatus);
  EXPECT_EQ(field(p->call("ping"), "version"), "\"1.0.0\"");
  // The first accepted connection created the service, which swept first.
  ASSERT_TRUE(helper().waitForLine("Accepted connection from PID " + std::to_string(p->pid())));
  EXPECT_THAT(helper().messages("Service"), Contains("startup cleanup: sweeping orphan utun-devices"));
}

TEST_F(ServiceTest, AnExistingLogFileAndDirectoryGetTheirModesWithoutAConsoleLine) {
  helper_.reset();
  const std::string dir = root() + "/Library/Logs/CorvalethApp";
  std::filesystem::create_directories(dir);
  writeFile(dir + "/helper.log", "old\n");
  chmod(dir.c_str(), 0755);
  chmod((dir + "/helper.log").c_str(), 0644);
  startHelper();
  struct stat st {};
  ASSERT_EQ(stat((dir + "/helper.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& line : helper().lines()) EXPECT_EQ(line.text.find("[helper]"), std::string::npos) << line.text;
}

TEST_F(ServiceTest, ASessionOutlivesItsConnectionAndEndsWithDeactivate) {
  std::string token;
  {
    auto first = connectedProbe();
    token = activate(*first, "socks5://user:pass@192.0.2.10:1080", 4242);
    EXPECT_THAT(token, MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    EXPECT_EQ(field(status(*first), "isActive"), "true");
  }  // the client is gone, its connection closed
  auto second = connectedProbe();
  EXPECT_EQ(second->call("heartbeat " + token), R"({"id":1,"op":"heartbeat","success":true})");
  const std::string s = status(*second);
  EXPECT_EQ(field(s, "isActive"), "true");
  EXPECT_EQ(field(s, "host"), "\"192.0.2.10\"");
  EXPECT_EQ(runningEngines().size(), 1u);
  EXPECT_EQ(second->call("deactivate " + token),
            R"({"id":3,"op":"deactivate","success":true,"message":null})");
  EXPECT_EQ(status(*second), kIdleStatus);
  EXPECT_TRUE(runningEngines().empty());
  ASSERT_TRUE(helper().waitForLine("Service: deactivated"));
  EXPECT_THAT(helper().messages("Service"),
              ::testing::IsSupersetOf({"activate request from PID 4242",
                                       "activated: TUN routes ALL traffic via upstream 192.0.2.10",
                                       "deactivate request", "deactivated"}));
}

TEST_F(ServiceTest, ASecondActivateReplacesTheFirstSessionAndEngine) {
  auto p = connectedProbe();
  const std::string first = activate(*p);
  const auto firstEngines = runningEngines();
  const std::string second = activate(*p, "http://192.0.2.20:3128", 4243);
  ASSERT_EQ(firstEngines.size(), 1u);
  const auto secondEngines = runningEngines();
  ASSERT_EQ(secondEngines.size(), 1u);
  EXPECT_NE(firstEngines[0], secondEngines[0]);
  EXPECT_NE(first, second);
  EXPECT_EQ(field(p->call("heartbeat " + first), "success"), "false");
  EXPECT_EQ(field(p->call("heartbeat " + second), "success"), "true");
  EXPECT_EQ(field(p->call("deactivate " + first), "message"), "\"session token mismatch\"");
  // The old engine was stopped before the new one started.
  const std::vector<std::string> wanted = {"re-activating: tearing down previous session",
                                           "stopping mihomo (PID " + std::to_string(firstEngines[0]) + ")",
                                           "mihomo started, PID " + std::to_string(secondEngines[0])};
  std::vector<std::string> order;
  for (const auto& line : helper().lines()) {
    for (const auto& want : wanted) {
      if (line.text.find(want) != std::string::npos) order.push_back(want);
    }
  }
  EXPECT_THAT(order, ElementsAre("re-activating: tearing down previous session",
                                 "stopping mihomo (PID " + std::to_string(firstEngines[0]) + ")",
                                 "mihomo started, PID " + std::to_string(secondEngines[0])));
  EXPECT_EQ(field(status(*p), "host"), "\"192.0.2.20\"");
  EXPECT_EQ(field(p->call("deactivate " + second), "success"), "true");
}

TEST_F(ServiceTest, AnUnusableURLLeavesALiveSessionUntouched) {
  auto p = connectedProbe();
  const std::string token = activate(*p);
  const auto engines = runningEngines();
  for (const char* url : {"socks5://", "socks5://:1080", "192.0.2.1", "socks5://h:99999", "http://h:0"}) {
    const std::string reply = p->call(std::string("activate ") + url + " 1");
    EXPECT_EQ(field(reply, "success"), "false") << url;
    EXPECT_EQ(field(reply, "token"), "null") << url;
    EXPECT_EQ(field(reply, "message"), "\"Невалидный proxy URL\"") << url;
  }
  EXPECT_EQ(runningEngines(), engines);
  EXPECT_EQ(field(p->call("heartbeat " + token), "success"), "true");
  EXPECT_EQ(field(status(*p), "isActive"), "true");
}

TEST_F(ServiceTest, AFailedStartLeavesTheServiceIdle) {
  auto p = connectedProbe();
  const std::string token = activate(*p);
  setKnobs({{"exit_status", "1"}});
  const std::string reply = p->call("activate socks5://192.0.2.30:1080 7");
  EXPECT_EQ(field(reply, "success"), "false");
  EXPECT_EQ(field(reply, "token"), "null");
  EXPECT_THAT(field(reply, "message"), HasSubstr("mihomo exited (status 1)"));
  EXPECT_EQ(status(*p), kIdleStatus);
  EXPECT_TRUE(runningEngines().empty());
  EXPECT_EQ(field(p->call("deactivate " + token), "success"), "true");
  EXPECT_TRUE(helper().waitForLine("Service: deactivate no-op (no active session)"));
}

TEST_F(ServiceTest, ATokenDifferingOnlyInCaseIsRefused) {
  auto p = connectedProbe();
  const std::string token = activate(*p);
  std::string lower = token;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(field(p->call("heartbeat " + lower), "success"), "false");
  const std::string refused = p->call("deactivate " + lower);
  EXPECT_EQ(field(refused, "success"), "false");
  EXPECT_EQ(field(refused, "message"), "\"session token mismatch\"");
  EXPECT_EQ(field(p->call("heartbeat " + token), "success"), "true");
  EXPECT_EQ(field(status(*p), "isActive"), "true");
}

TEST_F(ServiceTest, PingAnswersFromAnotherConnectionWhileAnActivateWaitsForItsTunnel) {
  setKnobs({{"tun_delay_ms", "2000"}});
  auto activator = connectedProbe();
  auto pinger = connectedProbe();
  ASSERT_EQ(activator->command("send {\"nonce\":\"$NONCE\",\"id\":1,\"op\":\"activate\",\"proxyURL\":\"socks5://192.0.2.10:1080\",\"clientPID\":1}"), "ok");
  ASSERT_TRUE(helper().waitForLine("mihomo started, PID"));
  for (int i = 0; i < 5; ++i) {
    long micros = 0;
    EXPECT_EQ(field(pinger->call("ping", &micros), "version"), "\"1.0.0\"");
    EXPECT_LT(micros, 50'000) << "ping " << i << " took " << micros << " µs";
  }
  EXPECT_EQ(activator->command("recv 0"), "timeout") << "the activate should still be waiting";
  const std::string reply = activator->command("recv 30");
  EXPECT_THAT(reply, HasSubstr("\"success\":true"));
}

TEST_F(ServiceTest, AfterAnUpdateAnUnsignedClientIsRefusedAndTheIdleHelperExits) {
  auto signedProbe = connectedProbe();  // the service exists, as in real use
  // The update: a new executable moved over the old one (a new inode).
  makeCopy(helperPath(), helperPath() + ".new", "tarn.CorvalethApp.helper");
  std::filesystem::rename(helperPath() + ".new", helperPath());

  auto stranger = probe(/*signedCopy=*/false);
  EXPECT_THAT(stranger->command("connect"), HasSubstr("refused this program is not allowed"));
  const auto refused = helper().waitForLine("Rejected connection: signature validation failed (PID " +
                                            std::to_string(stranger->pid()) + ")");
  ASSERT_TRUE(refused);
  const auto exited = helper().waitForExit(10);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->first, 0);
  const double after = std::chrono::duration<double>(exited->second - *refused).count();
  EXPECT_GE(after, 0.45);
  EXPECT_LE(after, 2.0);
  EXPECT_TRUE(helper().waitForLine("fault Service: helper binary was replaced on disk — tearing down and exiting so launchd starts the updated one"));
  EXPECT_THAT(helper().messages("Service"),
              Contains("helper binary was replaced on disk — tearing down and exiting so launchd starts the updated one"));
}

TEST_F(ServiceTest, AfterAnUpdateTheHelperServesOnWhileAHeartbeatingSessionLives) {
  auto p = connectedProbe();
  const std::string token = activate(*p);
  makeCopy(helperPath(), helperPath() + ".new", "tarn.CorvalethApp.helper");
  std::filesystem::rename(helperPath() + ".new", helperPath());

  auto stranger = probe(/*signedCopy=*/false);
  EXPECT_THAT(stranger->command("connect"), HasSubstr("refused"));
  ASSERT_TRUE(helper().waitForLine("postponing exit until it ends"));
  // Still serving, the updated executable notwithstanding.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(field(p->call("heartbeat " + token), "success"), "true");
  }
  auto another = connectedProbe();
  EXPECT_EQ(field(another->call("ping"), "version"), "\"1.0.0\"");
  EXPECT_TRUE(helper().running());
  EXPECT_EQ(runningEngines().size(), 1u);

  // Deactivate gets its reply; then the process exits.
  EXPECT_EQ(field(p->call("deactivate " + token), "success"), "true");
  const auto exited = helper().waitForExit(10);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->first, 0);
  EXPECT_TRUE(runningEngines().empty());
}

}  // namespace
}  // namespace helper::test
