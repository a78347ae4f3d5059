// helperctl probe: checks that an upstream proxy and its credentials work
// before the whole machine is routed through it. It connects to the proxy,
// performs the SOCKS5 or HTTP CONNECT handshake the helper's framers speak,
// and reports how long that took, or why it failed, in words and in an
// exit status of its own per cause.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <netdb.h>
#include <optional>
#include <string>

#include "helper/framers/proxy_framer.h"
#include "helper/framers/proxy_connect.h"
#include "tools/helperctl/command.h"
#include "tools/helperctl/secret_input.h"

namespace {

using helper::ProxyConfig;
using helper::ProxyKind;
using Clock = std::chrono::steady_clock;
using namespace helperctl;


using Target = helper::ProxyTarget;

// HOST:PORT or [IPv6]:PORT; the port 1 to 65535.
std::optional<Target> parseTarget(const std::string& text) {
  const bool bracketed = text.starts_with('[');
  const size_t colon = bracketed ? text.find("]:") : text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = bracketed ? text.substr(1, colon - 1) : text.substr(0, colon);
  const std::string_view port = std::string_view(text).substr(colon + (bracketed ? 2 : 1));
  if (!bracketed && host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size() ||
      value < 1 || value > 65535) {
    return std::nullopt;
  }
  return Target{host, static_cast<uint16_t>(value)};
}

std::string hostPort(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

double milliseconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

struct Failure {
  int status;
  std::string message;
};

// Why opening the tunnel failed, in words and an exit status. `connecting`:
// the failure is connectTcp()'s (code 0: the name did not resolve), not the
// tunnel's. ETIMEDOUT is a time-out only once the deadline has passed; before,
// it is the system's.
Failure explain(const helper::Error& error, bool connecting, bool pastDeadline, const std::string& where,
                const ProxyConfig& proxy, const Target& target, double timeoutSeconds) {
  const bool socks = proxy.kind == ProxyKind::socks5;
  const bool hasAny = proxy.username || proxy.password;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
  if (error.code == ETIMEDOUT && pastDeadline) {
    return {kExitTimeout, "no complete answer from the " + where + " within " + seconds +
                              " s (time-out; a longer one is set with --timeout)"};
  }
  if (connecting) {
    return {kExitUnreachable, "cannot reach the " + where + ": " +
                                  (error.code ? std::strerror(error.code)
                                              : "its name does not resolve (" + error.message + ")")};
  }
  switch (error.code) {
    case 0:
      return {kExitBroken, "the " + where + " closed the connection during the handshake" +
                               (socks ? " (is it a SOCKS5 proxy?)" : " (is it an HTTP proxy?)")};
    case helper::kEAUTH:
      if (proxy.username && proxy.password) return {kExitAuth, "the proxy rejected the credentials (" + where + ")"};
      return {kExitAuth, "the proxy requires a user name and password, and the URL has " +
                             std::string(hasAny ? "only one of them" : "none") + " (" + where + ")"};
    case ECONNREFUSED:
      return {kExitTargetRefused, "the proxy refused the connection to the target " +
                                      hostPort(target.host, target.port) + " (" + where + ")"};
    case EPROTONOSUPPORT:
      return {kExitNoMethod,
              "the proxy accepts none of the authentication methods offered (" +
                  std::string(hasAny ? "none, user name and password" : "none") + ")" +
                  (hasAny ? "" : "; it probably requires a user name and password") + " (" + where + ")"};
    case EBADMSG:
      return {kExitNotAProxy, socks ? "not a SOCKS5 proxy: the " + where + " answered something else"
                                    : "not an HTTP proxy: the " + where +
                                          " answered without an HTTP status line"};
    case EINVAL:
      return {EX_SOFTWARE, "internal error: the handshake found no setup"};
    default:
      return {kExitBroken, "the connection to the " + where + " broke during the handshake: " +
                               std::strerror(error.code)};
  }
}

int probe(const std::string& url, const std::string& targetText, double timeoutSeconds) {
  const auto proxy = ProxyConfig::parse(url);
  if (!proxy) {
    std::cerr << "Невалидный proxy URL\n";
    return kExitInvalidUrl;
  }
  const auto target = parseTarget(targetText);
  if (!target) {
    std::cerr << "helperctl probe: --target wants HOST:PORT (or [IPv6]:PORT) with a port from 1 "
                 "to 65535, not '"
              << targetText << "'\n";
    return EX_USAGE;
  }
  const std::string where = std::string(helper::rawValue(proxy->kind)) + " proxy at " +
                            hostPort(proxy->host, proxy->port);
  if (isatty(STDERR_FILENO)) {
    std::cerr << "probing the " << where << " for a tunnel to " << hostPort(target->host, target->port)
              << " (time-out " << timeoutSeconds << " s)...\n";
  }
  const auto began = Clock::now();
  const auto deadline = began + std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::duration<double>(timeoutSeconds));
  auto connection = helper::stream::connectTcp(proxy->host, proxy->port, deadline);
  const auto connected = Clock::now();
  auto tunnel =
      connection ? helper::openTunnel(std::move(*connection), *proxy, *target, deadline) : connection.error();
  if (!tunnel) {
    const Failure failure = explain(tunnel.error(), !connection, Clock::now() >= deadline, where, *proxy,
                                    *target, timeoutSeconds);
    std::cerr << "helperctl probe: " << failure.message << "\n";
    return failure.status;
  }
  char line[512];
  std::snprintf(line, sizeof line,
                "ok: the %s opened a tunnel to %s (connect %.2f ms, handshake %.2f ms)\n",
                where.c_str(), hostPort(target->host, target->port).c_str(), milliseconds(connected - began),
                milliseconds(Clock::now() - connected));
  std::cout << line;
  return helperctl::kExitOk;
}

void registerProbeCommand(CLI::App& app, int& exitCode) {
  static helperctl::SecretInput url("URL", "proxy URL");
  static std::string target;
  static double timeoutSeconds = 10;
  auto* cmd = app.add_subcommand(
      "probe",
      "Check that an upstream proxy and its credentials work: connect to it, ask it for a tunnel "
      "to a target with the same SOCKS5 or HTTP CONNECT handshake the helper uses, and report "
      "the handshake time or what went wrong. Nothing is sent through the tunnel.");
  cmd->add_option("--target", target,
                  "HOST:PORT (or [IPv6]:PORT) the proxy is asked to connect to; the proxy resolves "
                  "the name")
      ->required();
  cmd->add_option("--timeout", timeoutSeconds,
                  "seconds for everything: resolving and connecting to the proxy and the handshake")
      ->default_val(10)
      ->check(CLI::Range(0.001, 3600.0));
  url.addTo(
      *cmd,
      "the upstream proxy URL, as for parse-url (socks5://user:pass@host:port, http://host:port, "
      "host:port, host:port:user:pass)",
      "Exit status:\n"
      "  0   the proxy opened the tunnel\n"
      "  2   not a usable proxy URL\n"
      "  3   cannot reach the proxy (name does not resolve, connection refused or failed)\n"
      "  4   the proxy rejected the credentials, or requires credentials the URL does not have\n"
      "  5   no authentication method in common with the proxy\n"
      "  6   the proxy refused the connection to the target\n"
      "  7   not a SOCKS5 / HTTP proxy: the answer is not that protocol\n"
      "  8   the proxy closed or broke the connection during the handshake\n"
      "  9   time-out: no complete answer in time\n"
      "  64  bad command line, or what - or --fd delivered is empty, longer than one line or\n"
      "      unreadable\n"
      "  70  internal error");
  cmd->callback([&exitCode] {
    const auto text = url.read();
    exitCode = text ? probe(*text, target, timeoutSeconds) : EX_USAGE;
  });
}

}  // namespace

HELPERCTL_COMMAND(registerProbeCommand);
