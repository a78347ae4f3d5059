// Commands that talk to the running helper: ping, status, activate,
// heartbeat and deactivate. The helper's own messages are printed exactly
// as it sends them, each followed by its error code on a line of its own
// ("helperctl: error code helper.SessionError 1") for scripts to act on.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>

#include "helper/protocol/helper_constants.h"
#include "platform/ipc/packet_socket.h"
#include "platform/base/clock.h"
#include "tools/client/helper_client.h"
#include "tools/helperctl/command.h"
#include "tools/helperctl/secret_input.h"

namespace {

using helper::HelperClient;
using helper::HelperClientError;
using helper::ipc::UniqueFd;
using namespace helperctl;

constexpr const char* kConnectionStatuses =
    "3 the helper is not running or not reachable; 4 the helper refused this program (it must be "
    "signed as the application; its reason and error code are printed); 5 no reply in time, the "
    "connection broke, or a reply made no sense";

int exitCodeFor(const HelperClientError& e) {
  switch (e.kind()) {
    case HelperClientError::Kind::unreachable:
      return helperctl::kExitUnreachable;
    case HelperClientError::Kind::refused:
      return kExitNotAdmitted;
    default:
      return kExitNoAnswer;
  }
}

void printCode(const std::optional<helper::ErrorCode>& code) {
  if (code) std::cerr << "helperctl: error code " << code->domain << " " << code->code << "\n";
}

int complain(const HelperClientError& e) {
  std::cerr << "helperctl: " << e.what() << "\n";
  printCode(e.code());
  return exitCodeFor(e);
}

// A refusal of activate or deactivate: the helper's message as it stands,
// then its code.
template <typename Result>
int refused(const Result& r, const char* fallback) {
  std::cerr << r.message.value_or(fallback) << "\n";
  printCode(r.error);
  return helperctl::kExitRefused;
}

std::string formatTime(double unixTime) {
  const auto seconds = static_cast<time_t>(unixTime);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &utc);
  return buf;
}

std::string formatDuration(double seconds) {
  auto s = static_cast<long long>(seconds < 0 ? 0 : seconds);
  char buf[64];
  if (s >= 3600) {
    std::snprintf(buf, sizeof(buf), "%lldh %02lldm %02llds", s / 3600, s / 60 % 60, s % 60);
  } else if (s >= 60) {
    std::snprintf(buf, sizeof(buf), "%lldm %02llds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof(buf), "%llds", s);
  }
  return buf;
}

int ping() {
  try {
    auto client = HelperClient::connect();
    const auto start = std::chrono::steady_clock::now();
    const std::string version = client->ping();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::cout << "helper " << version << " (PID " << client->serverPid() << ") answered in ";
    std::printf("%.2f ms\n", ms);
    std::fflush(stdout);
    return helperctl::kExitOk;
  } catch (const HelperClientError& e) {
    return complain(e);
  }
}

int status(bool json) {
  try {
    auto client = HelperClient::connect();
    const helper::HelperStatus s = client->status();
    if (json) {
      std::cout << encodeStatus(s) << "\n";
      return helperctl::kExitOk;
    }
    std::cout << "active:          " << (s.isActive() ? "yes" : "no") << "\n";
    std::cout << "upstream host:   " << s.activeProxyHost().value_or("-") << "\n";
    if (s.activeSinceUnixTime() > 0) {
      std::cout << "active since:    " << formatTime(s.activeSinceUnixTime()) << " ("
                << formatDuration(helper::wallSeconds() - s.activeSinceUnixTime()) << " ago)\n";
    } else {
      std::cout << "active since:    -\n";
    }
    std::cout << "relay sessions:  " << s.relaySessionsCount() << "\n";
    std::cout << "helper version:  " << s.helperVersion() << "\n";
    std::cout << "bridge port:     " << s.bridgePort() << "\n";
    if (!s.isActive() && s.activeProxyHost()) {
      std::cout << "note: a session is open but its engine is not running\n";
    }
    return helperctl::kExitOk;
  } catch (const HelperClientError& e) {
    return complain(e);
  }
}

int heartbeat(const std::string& token) {
  try {
    auto client = HelperClient::connect();
    if (client->heartbeat(token)) return helperctl::kExitOk;
    std::cerr << "helperctl: heartbeat refused: no live session has this token\n";
    return helperctl::kExitRefused;
  } catch (const HelperClientError& e) {
    return complain(e);
  }
}

int deactivate(const std::string& token) {
  try {
    auto client = HelperClient::connect();
    const helper::DeactivateResult r = client->deactivate(token);
    if (r.success) return helperctl::kExitOk;
    return refused(r, "deactivate refused");
  } catch (const HelperClientError& e) {
    return complain(e);
  }
}

// SIGINT and SIGTERM, blocked in every thread and taken through a
// signalfd, so that one poll() waits for them and for the reply together.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Makes an eventfd readable, to wake the main thread from the threads that
// talk to the helper (the activate call, the heartbeat keeper).
void post(int eventFd) {
  const std::uint64_t one = 1;
  while (write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

struct Woken {
  bool posted = false;      // the eventfd was posted (and is now reset)
  bool stopSignal = false;  // SIGINT or SIGTERM arrived (and is taken)
};

// Waits up to `timeoutMs` (-1: without limit) for a post to `eventFd` or a
// stop signal on `signalFd`.
Woken waitForEither(int eventFd, int signalFd, int timeoutMs) {
  pollfd fds[2] = {{eventFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
  Woken woken;
  if (poll(fds, 2, timeoutMs) < 0) {
    if (errno == EINTR) return woken;
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  if ((fds[0].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    woken.posted = read(eventFd, &count, sizeof count) == sizeof count;
  }
  if ((fds[1].revents & POLLIN) != 0) {
    signalfd_siginfo info{};
    woken.stopSignal = read(signalFd, &info, sizeof info) == sizeof info;
  }
  return woken;
}

int activate(const std::string& url, std::optional<int> pid, bool detach) {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  const UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC));
  const UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!signals.valid() || !wake.valid()) {
    std::cerr << "helperctl: internal error: cannot set up waiting: " << std::strerror(errno) << "\n";
    return EX_SOFTWARE;
  }
  std::unique_ptr<HelperClient> client;
  try {
    client = HelperClient::connect();
  } catch (const HelperClientError& e) {
    return complain(e);
  }
  const std::int32_t clientPID = pid.value_or(static_cast<int>(getpid()));

  // The helper answers once the engine's tunnel is up, which takes up to
  // 30 s; show that it is working meanwhile, once a second.
  auto pending = std::async(std::launch::async, [&] {
    struct PostWhenDone {
      int fd;
      ~PostWhenDone() { post(fd); }
    } done{wake.get()};
    return client->activate(url, clientPID);
  });
  const bool tty = isatty(STDERR_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  int shown = 0;
  for (;;) {
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int untilNextSecond = static_cast<int>(std::ceil((std::floor(since) + 1 - since) * 1000));
    const Woken woken = waitForEither(wake.get(), signals.get(), untilNextSecond);
    if (woken.stopSignal && !interrupted) {
      interrupted = true;
      std::cerr << (tty ? "\n" : "")
                << "interrupted: the helper cannot be stopped half-way; deactivating as soon as it answers\n";
    }
    if (woken.posted) break;
    const int elapsed = static_cast<int>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (elapsed != shown && elapsed >= 1) {
      shown = elapsed;
      if (tty) {
        std::cerr << "\rwaiting for the helper to bring up the tunnel… " << elapsed << " s" << std::flush;
      } else if (elapsed == 1 || elapsed % 5 == 0) {
        std::cerr << "waiting for the helper to bring up the tunnel… " << elapsed << " s\n";
      }
    }
  }
  if (tty && shown >= 1) std::cerr << "\n";

  helper::ActivateResult result;
  try {
    result = pending.get();
  } catch (const HelperClientError& e) {
    return complain(e);
  }
  if (!result.success) return refused(result, "activate failed");
  const std::string token = result.token.value_or("");
  std::cout << token << std::endl;

  auto deactivateNow = [&]() -> int {
    try {
      const helper::DeactivateResult r = client->deactivate(token);
      if (!r.success) return refused(r, "deactivate refused");
      std::cerr << "deactivated\n";
      return helperctl::kExitOk;
    } catch (const HelperClientError& e) {
      return complain(e);
    }
  };
  if (interrupted) return deactivateNow();
  if (detach) {
    // The token goes through a pipe in the commands shown: `echo` is built
    // into the shell, so it stays out of the process list.
    std::cerr << "session active; keep it alive with `echo " << token
              << " | helperctl heartbeat -` at least every 30 s, end it with `echo " << token
              << " | helperctl deactivate -`\n";
    return helperctl::kExitOk;
  }

  std::cerr << "session active; heartbeating every 5 s — press Ctrl-C to deactivate\n";
  std::string endReason;
  std::mutex reasonMutex;
  helper::HeartbeatKeeper keeper(*client, token, 5, [&](const std::string& reason) {
    {
      std::lock_guard<std::mutex> guard(reasonMutex);
      endReason = reason;
    }
    post(wake.get());
  });
  for (;;) {
    const Woken woken = waitForEither(wake.get(), signals.get(), -1);
    if (woken.posted) break;
    if (woken.stopSignal) {
      keeper.stop();
      return deactivateNow();
    }
  }
  keeper.stop();
  std::lock_guard<std::mutex> guard(reasonMutex);
  std::cerr << "helperctl: " << endReason << "\n";
  return helperctl::kExitRefused;
}

void registerServiceCommands(CLI::App& app, int& exitCode) {
  const std::string connection = std::string("; ") + kConnectionStatuses + ".";
  // For the commands that take a secret: the same, then what - and --fd add.
  const std::string withSecret =
      std::string("; ") + kConnectionStatuses + "; " + helperctl::kSecretInputStatus + ".";

  auto* pingCmd = app.add_subcommand("ping", "Check that the helper answers; prints its version and the round-trip time.");
  pingCmd->footer(std::string("Exit status: 0 the helper answered") + connection);
  pingCmd->callback([&exitCode] { exitCode = ping(); });

  static bool json = false;
  auto* statusCmd = app.add_subcommand("status", "Show whether traffic is routed through an upstream proxy, and since when.");
  statusCmd->add_flag("--json", json,
                      "print the status record as JSON "
                      "({\"$class\":\"CorvalethHelperStatus\",\"isActive\":…,\"host\":…,…})");
  statusCmd->footer(std::string("Exit status: 0 printed") + connection);
  statusCmd->callback([&exitCode] { exitCode = status(json); });

  static helperctl::SecretInput url("URL", "proxy URL");
  static std::optional<int> pid;
  static bool detach = false;
  auto* activateCmd = app.add_subcommand(
      "activate",
      "Route all traffic of this machine through the upstream proxy URL. Waits (showing progress) "
      "until the helper's tunnel is up, prints the session token, then stays in the foreground "
      "sending a heartbeat every 5 s; Ctrl-C or SIGTERM deactivates the session and exits.");
  activateCmd->add_option("--pid", pid, "the process id to report to the helper (default: helperctl's own)");
  activateCmd->add_flag("--detach", detach,
                        "print the token and return at once; the session then ends 30 s after its "
                        "last heartbeat unless `echo TOKEN | helperctl heartbeat -` keeps it alive");
  url.addTo(
      *activateCmd, "socks5://user:pass@host:port, http://host:port, host:port or host:port:user:pass",
      std::string("Exit status: 0 activated (with --detach) or deactivated after Ctrl-C/SIGTERM; 1 the "
                  "helper refused (its message is printed as is, then its error code) or ended the session") +
      withSecret);
  activateCmd->callback([&exitCode] {
    const auto text = url.read();
    exitCode = text ? activate(*text, pid, detach) : EX_USAGE;
  });

  static helperctl::SecretInput heartbeatToken("TOKEN", "session token");
  auto* heartbeatCmd = app.add_subcommand(
      "heartbeat", "Keep a session alive for another 30 s (a session without heartbeats ends by itself).");
  heartbeatToken.addTo(*heartbeatCmd, "the session token printed by activate",
                       std::string("Exit status: 0 accepted; 1 no live session has this token") + withSecret);
  heartbeatCmd->callback([&exitCode] {
    const auto token = heartbeatToken.read();
    exitCode = token ? heartbeat(*token) : EX_USAGE;
  });

  static helperctl::SecretInput deactivateToken("TOKEN", "session token");
  auto* deactivateCmd = app.add_subcommand(
      "deactivate", "End a session: stop the engine and restore normal routing. Without a live session it does nothing and succeeds.");
  deactivateToken.addTo(*deactivateCmd, "the session token printed by activate",
                        std::string("Exit status: 0 deactivated, or nothing was active; 1 the token is not "
                                    "the live session's or the session is another user's (the helper's message "
                                    "is printed, then its error code)") +
                            withSecret);
  deactivateCmd->callback([&exitCode] {
    const auto token = deactivateToken.read();
    exitCode = token ? deactivate(*token) : EX_USAGE;
  });
}

}  // namespace

HELPERCTL_COMMAND(registerServiceCommands);
