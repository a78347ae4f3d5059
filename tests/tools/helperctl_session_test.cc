// helperctl against a stand-in helper that speaks the control protocol and
// answers at once: what reaches the helper when the secret comes on
// standard input, that the secret never shows in the process's command
// line, that helperctl ends as soon as the reply is in, and how it asks for
// the secret at a terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "helper/protocol/control_message.h"
#include "helper/protocol/helper_constants.h"
#include "platform/ipc/packet_server.h"
#include "tests/support/run_command.h"
#include "tests/support/test_env.h"
#include "tests/support/test_os.h"

namespace helper {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

double millisSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Polls `condition` every millisecond for up to a second.
void waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Admits every client, keeps each request and answers it at once with
// success (a heartbeat with refuseHeartbeats's answer).
class FakeHelper : public ipc::PacketServer::Delegate, public ipc::PacketHandler {
 public:
  bool shouldAcceptNewConnection(ipc::PacketServer&, ipc::ServerConnection& connection) override {
    connection.setHandler(std::shared_ptr<PacketHandler>(this, [](PacketHandler*) {}));
    connection.resume();
    return true;
  }
  std::optional<std::string> handlePacket(ipc::ServerConnection& connection, std::string_view packet) override {
    Result<ControlRequest> request = decodeRequest(packet, connection.nonce());
    if (!request.ok()) return std::nullopt;
    ControlReply reply{request->id, PingResult{"1.0.0"}};
    if (request->op == ControlOperation::activate) reply.result = ActivateResult{true, kToken, {}, {}};
    if (request->op == ControlOperation::heartbeat) reply.result = HeartbeatResult{!refuseHeartbeats};
    if (request->op == ControlOperation::deactivate) reply.result = DeactivateResult{true, {}, {}};
    std::lock_guard<std::mutex> guard(mutex);
    requests.push_back(*request);
    lastReply = Clock::now();
    return encodeReply(reply);
  }
  // Read by the test only once the helperctl that made them has ended.
  std::mutex mutex;
  std::vector<ControlRequest> requests;
  Clock::time_point lastReply;
  std::atomic<bool> refuseHeartbeats{false};
};

class HelperctlSessionTest : public ::testing::Test {
 protected:
  test::LoggingOs logs_;  // kept quiet
  OsScope scope_{logs_};

  void SetUp() override {
    // helperctl finds the socket under HELPER_ROOT, and there does not
    // require its server to run as root.
    setenv("HELPER_ROOT", tmp_.path().c_str(), 1);
    ipc::PacketServer::Options options;
    options.socketPath = tmp_.path() + kControlSocketPath;
    options.serviceName = "fake helper";
    options.useSocketActivation = false;
    server_ = std::make_unique<ipc::PacketServer>(options, fake_);
    ASSERT_TRUE(server_->resume());
  }
  void TearDown() override {
    server_.reset();
    unsetenv("HELPER_ROOT");
  }

  static std::string helperctl() { return test::builtProgram("tools/helperctl/helperctl"); }

  // Starts helperctl with `args`, its output in files (see finish()), its
  // standard input `stdinFd` or else a pipe whose write end is `input_`.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, int stdinFd = -1) {
    int pipeFds[2] = {stdinFd, -1};
    if (stdinFd < 0 && pipe2(pipeFds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    input_ = pipeFds[1];
    // The child inherits our standard input, which is for that moment its.
    const int savedStdin = dup(STDIN_FILENO);
    dup2(pipeFds[0], STDIN_FILENO);
    const int out = open(tmp_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(tmp_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto child = test::startProgram(SpawnRequest(helperctl(), args, out, err));
    dup2(savedStdin, STDIN_FILENO);
    for (const int fd : {savedStdin, out, err}) close(fd);
    if (stdinFd < 0) close(pipeFds[0]);
    return child;
  }
  // Closes the input, waits for the end (at most 10 s) and collects the
  // output.
  test::CommandResult finish(std::unique_ptr<ChildProcess> child) {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (!child->waitForExit(10)) child->sendSignal(SIGKILL);
    child->waitForExit(-1);
    return {child->terminationStatus(), test::readFile(tmp_.file("out")), test::readFile(tmp_.file("err"))};
  }
  void send(const std::string& text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  test::TempDir tmp_;
  FakeHelper fake_;
  std::unique_ptr<ipc::PacketServer> server_;
  int input_ = -1;
};

TEST_F(HelperctlSessionTest, SecretsFromStandardInputReachTheHelperButNotTheProcessList) {
  const std::string url = "socks5://alice:pass-1234@192.0.2.1:1080";
  auto activate = start({"activate", "-", "--detach"});
  send(url + "\n");
  // helperctl now waits for the end of its input. Right after the exec the
  // kernel may not have set the command line up yet.
  std::string cmdline;
  waitFor([&] { return !(cmdline = test::readFile("/proc/" + std::to_string(activate->pid()) + "/cmdline")).empty(); });
  EXPECT_EQ(cmdline, helperctl() + std::string("\0activate\0-\0--detach\0", 21));
  const auto activated = finish(std::move(activate));
  ASSERT_EQ(activated.exitStatus, 0) << activated.err;
  EXPECT_EQ(activated.out, std::string(kToken) + "\n");
  EXPECT_THAT(activated.err, HasSubstr(std::string("`echo ") + kToken + " | helperctl heartbeat -`"));
  auto heartbeat = start({"heartbeat", "-"});
  send(kToken);
  EXPECT_EQ(finish(std::move(heartbeat)).exitStatus, 0);
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[0].proxyURL, url);
  EXPECT_EQ(fake_.requests[1].op, ControlOperation::heartbeat);
  EXPECT_EQ(fake_.requests[1].sessionToken, kToken);
}

// helperctl ends as soon as it has what it waits for: with --detach the
// reply to activate; in the foreground a signal (it deactivates first), or
// the helper's refusal of a heartbeat (the first goes out after 5 s). For
// --detach the best of three runs counts, so that a busy machine's
// scheduling does not decide the outcome.
TEST_F(HelperctlSessionTest, EndsAsSoonAsTheReplyIsIn) {
  double detached = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto r = test::runCommand({helperctl(), "activate", "socks5://192.0.2.1:1080", "--detach"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    detached = std::min(detached, millisSince(fake_.lastReply));
  }
  auto foreground = start({"activate", "socks5://192.0.2.1:1080"});
  waitFor([&] { return !test::readFile(tmp_.file("out")).empty(); });
  const auto signalled = Clock::now();
  foreground->sendSignal(SIGTERM);
  const auto stopped = finish(std::move(foreground));
  const double afterSignal = millisSince(signalled);
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("heartbeating every 5 s — press Ctrl-C to deactivate\ndeactivated\n"));
  ASSERT_EQ(fake_.requests.size(), 5u);
  EXPECT_EQ(fake_.requests[4].op, ControlOperation::deactivate);
  EXPECT_EQ(fake_.requests[4].sessionToken, kToken);

  fake_.refuseHeartbeats = true;
  const auto ended = finish(start({"activate", "socks5://192.0.2.1:1080"}));
  const double afterRefusal = millisSince(fake_.lastReply);
  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_THAT(ended.err, HasSubstr("\nhelperctl: the helper refused the heartbeat: the session has ended\n"));
  ASSERT_EQ(fake_.requests.size(), 7u);
  EXPECT_EQ(fake_.requests[6].op, ControlOperation::heartbeat);

  std::printf("to the exit: %.1f ms from the reply with --detach, %.1f ms from SIGTERM, %.1f ms from the refused "
              "heartbeat\n", detached, afterSignal, afterRefusal);
  EXPECT_LT(detached, 60);
  EXPECT_LT(afterSignal, 60);
  EXPECT_LT(afterRefusal, 60);
}

// At a terminal, - asks on standard error, takes one line without echoing
// it, and gives the terminal back as it was.
TEST_F(HelperctlSessionTest, AtATerminalTheSecretIsReadWithoutEcho) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master) | unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  auto child = start({"parse-url", "-"}, terminal);
  waitFor([&] { return !test::readFile(tmp_.file("err")).empty(); });
  termios mode{};
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  EXPECT_EQ(mode.c_lflag & ECHO, 0u);
  const std::string line = "socks5://u:secret@h:1080\n";
  ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  const auto r = finish(std::move(child));  // no end of file comes: the line is enough
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, R"({"kind":"socks5","host":"h","port":1080,"username":"u","password":"secret"})" "\n");
  EXPECT_EQ(r.err, "proxy URL (not echoed): \n");
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
  pollfd echoed{master, POLLIN, 0};
  EXPECT_EQ(poll(&echoed, 1, 0), 0) << "the terminal echoed the secret";
  close(terminal);
  close(master);
}

}  // namespace
}  // namespace helper
