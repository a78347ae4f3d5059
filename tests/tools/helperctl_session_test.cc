// helperctl against a stand-in helper that speaks the control protocol and
// answers at once: what reaches the helper when the secret comes on
// standard input, that the secret never shows in the process's command
// line, that helperctl ends as soon as the reply is in, and how it asks for
// the secret at a terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_os.h"
#include "helper/front/control_message.h"
#include "helper/front/helper_constants.h"
#include "platform/ipc/packet_server.h"
#include "tests/support/run_command.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace helper {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Admits every client, keeps each request and answers it at once with
// success.
class FakeHelper : public ipc::PacketServer::Delegate, public ipc::PacketHandler {
 public:
  bool shouldAcceptNewConnection(ipc::PacketServer&, ipc::ServerConnection& connection) override {
    connection.setHandler(std::shared_ptr<PacketHandler>(this, [](PacketHandler*) {}));
    connection.resume();
    return true;
  }
  std::optional<std::string> handlePacket(ipc::ServerConnection& connection, std::string_view packet) override {
    Decoded<ControlRequest> request = decodeRequest(packet, connection.nonce());
    if (!request.value) return std::nullopt;
    ControlReply reply{request.value->id, PingResult{"1.0.0"}};
    switch (request.value->op) {
      case ControlOperation::activate:
        reply.result = ActivateResult{true, kToken, std::nullopt, std::nullopt};
        break;
      case ControlOperation::heartbeat:
        reply.result = HeartbeatResult{!refuseHeartbeats};
        break;
      case ControlOperation::deactivate:
        reply.result = DeactivateResult{true, std::nullopt, std::nullopt};
        break;
      default:
        break;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(*request.value);
    lastReply_ = Clock::now();
    return encodeReply(reply);
  }
  std::vector<ControlRequest> requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  Clock::time_point lastReply() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastReply_;
  }
  std::atomic<bool> refuseHeartbeats{false};

 private:
  std::mutex mutex_;
  std::vector<ControlRequest> requests_;
  Clock::time_point lastReply_;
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
    ASSERT_EQ(server_->resume(), "");
  }
  void TearDown() override {
    server_.reset();
    unsetenv("HELPER_ROOT");
  }

  static std::string helperctl() { return test::builtProgram("tools/helperctl/helperctl"); }

  // helperctl with `args`, its output in files; collected by finish(). Its
  // standard input is `stdinFd`, or else a pipe whose write end is `input`.
  struct Running {
    pid_t pid = -1;
    int input = -1;
  };
  Running start(const std::vector<std::string>& args, int stdinFd = -1) {
    int pipeFds[2] = {stdinFd, -1};
    if (stdinFd < 0) {
      EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, tmp_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, tmp_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{helperctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    Running running;
    EXPECT_EQ(posix_spawn(&running.pid, pointers[0], &actions, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (stdinFd < 0) close(pipeFds[0]);
    running.input = pipeFds[1];
    return running;
  }
  test::CommandResult finish(Running& running) {
    if (running.input >= 0) close(running.input);
    running.input = -1;
    // A pidfd turns readable the moment the process ends.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, running.pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    if (poll(&ended, 1, 10000) != 1) kill(running.pid, SIGKILL);
    close(pidfd);
    int status = 0;
    waitpid(running.pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), test::readFile(tmp_.file("out")),
            test::readFile(tmp_.file("err"))};
  }

  test::TempDir tmp_;
  FakeHelper fake_;
  std::unique_ptr<ipc::PacketServer> server_;
};

TEST_F(HelperctlSessionTest, SecretsFromStandardInputReachTheHelperButNotTheProcessList) {
  const std::string url = "socks5://alice:pass-1234@192.0.2.1:1080";
  Running activate = start({"activate", "-", "--detach"});
  ASSERT_EQ(write(activate.input, (url + "\n").data(), url.size() + 1), static_cast<ssize_t>(url.size() + 1));
  // helperctl now waits for the end of its input. Right after the exec the
  // kernel may not have set the command line up yet.
  std::string cmdline;
  for (int i = 0; i < 1000 && cmdline.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cmdline = test::readFile("/proc/" + std::to_string(activate.pid) + "/cmdline");
  }
  EXPECT_EQ(cmdline, helperctl() + std::string("\0activate\0-\0--detach\0", 21));
  const auto activated = finish(activate);
  ASSERT_EQ(activated.exitStatus, 0) << activated.err;
  EXPECT_EQ(activated.out, std::string(kToken) + "\n");
  EXPECT_THAT(activated.err, HasSubstr(std::string("`echo ") + kToken + " | helperctl heartbeat -`"));

  for (const char* command : {"heartbeat", "deactivate"}) {
    Running running = start({command, "-"});
    ASSERT_EQ(write(running.input, kToken, std::strlen(kToken)), static_cast<ssize_t>(std::strlen(kToken)));
    const auto r = finish(running);
    EXPECT_EQ(r.exitStatus, 0) << command << ": " << r.err;
  }
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].proxyURL, url);
  EXPECT_EQ(requests[1].op, ControlOperation::heartbeat);
  EXPECT_EQ(requests[1].sessionToken, kToken);
  EXPECT_EQ(requests[2].op, ControlOperation::deactivate);
  EXPECT_EQ(requests[2].sessionToken, kToken);
}

// In the foreground helperctl ends the moment it is told to stop, or the
// moment the helper ends the session.
TEST_F(HelperctlSessionTest, InTheForegroundASignalOrTheEndOfTheSessionEndsItAtOnce) {
  Running running = start({"activate", "socks5://192.0.2.1:1080"});
  for (int i = 0; i < 1000 && test::readFile(tmp_.file("out")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto signalled = Clock::now();
  kill(running.pid, SIGTERM);
  const auto stopped = finish(running);
  const double afterSignal = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("heartbeating every 5 s — press Ctrl-C to deactivate\ndeactivated\n"));
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].op, ControlOperation::deactivate);
  EXPECT_EQ(requests[1].sessionToken, kToken);

  // The first heartbeat goes out after 5 s and is refused.
  fake_.refuseHeartbeats = true;
  running = start({"activate", "socks5://192.0.2.1:1080"});
  const auto ended = finish(running);
  const double afterRefusal = std::chrono::duration<double, std::milli>(Clock::now() - fake_.lastReply()).count();
  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_THAT(ended.err, HasSubstr("\nhelperctl: the helper refused the heartbeat: the session has ended\n"));
  requests = fake_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].op, ControlOperation::heartbeat);

  std::printf("foreground activate: %.1f ms from SIGTERM to the exit, %.1f ms from the refused heartbeat\n",
              afterSignal, afterRefusal);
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
  Running running = start({"parse-url", "-"}, terminal);
  for (int i = 0; i < 1000 && test::readFile(tmp_.file("err")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  termios mode{};
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  EXPECT_EQ(mode.c_lflag & ECHO, 0u);
  const std::string line = "socks5://u:secret@h:1080\n";
  ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  const auto r = finish(running);  // no end of file comes: the line is enough
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "{\"kind\":\"socks5\",\"host\":\"h\",\"port\":1080,\"username\":\"u\",\"password\":\"secret\"}\n");
  EXPECT_EQ(r.err, "proxy URL (not echoed): \n");
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
  pollfd echoed{master, POLLIN, 0};
  EXPECT_EQ(poll(&echoed, 1, 0), 0) << "the terminal echoed the secret";
  close(terminal);
  close(master);
}

TEST_F(HelperctlSessionTest, ActivateEndsAsSoonAsTheReplyIsIn) {
  // The best of three runs, so that a busy machine's scheduling does not
  // decide the outcome; a wait that lingers after the reply shows in all.
  double bestAfterReply = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    const auto r = test::runCommand({helperctl(), "activate", "socks5://192.0.2.1:1080", "--detach"});
    const auto end = Clock::now();
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kToken) + "\n");
    const double total = std::chrono::duration<double, std::milli>(end - start).count();
    const double afterReply = std::chrono::duration<double, std::milli>(end - fake_.lastReply()).count();
    std::printf("activate --detach: %.1f ms in all, %.1f ms from the reply to the exit\n", total, afterReply);
    bestAfterReply = std::min(bestAfterReply, afterReply);
  }
  EXPECT_LT(bestAfterReply, 60);
}

}  // namespace
}  // namespace helper
