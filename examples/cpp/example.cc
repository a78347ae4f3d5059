// A client of the helper in C++, through the client library
// (tools/client/helper_client.h): connect, ping, activate, heartbeat a few
// times, ask the status, deactivate, printing what happens and, when the
// helper says no, its message and error code (docs/protocol.md lists the
// codes).
//
//   echo socks5://user:pass@proxy.example:1080 | example
//
// The proxy URL comes on standard input, out of the process list. The
// program must be signed as the application and installed set-group-ID
// (docs/integrating.md). Exit status: 0 done, 1 the helper said no, 2 no
// helper to talk to (not running, refused, no reply in time).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "tools/client/helper_client.h"

namespace {

// "Невалидный proxy URL [helper.SessionError 1]"
std::string describe(const std::optional<std::string>& message, const std::optional<helper::ErrorCode>& code) {
  std::string text = message.value_or("(no message)");
  if (code) text += " [" + code->domain + " " + std::to_string(code->code) + "]";
  return text;
}

}  // namespace

int main() {
  std::string url;
  std::getline(std::cin, url);
  try {
    const auto client = helper::HelperClient::connect();
    std::cout << "connected: protocol version " << client->hello().protocolVersion << "\n";
    std::cout << "ping: helper " << client->ping() << "\n";

    const helper::ActivateResult activated = client->activate(url, static_cast<std::int32_t>(getpid()));
    if (!activated.success) {
      std::cout << "activate failed: " << describe(activated.message, activated.error) << "\n";
      return 1;
    }
    const std::string token = *activated.token;
    std::cout << "activated\n";
    // Every 5 s in an application (the helper ends a session after 30 s
    // without one; HeartbeatKeeper does it from a thread of its own); every
    // second here, to be short.
    for (int beat = 1; beat <= 3; ++beat) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::cout << "heartbeat " << beat << ": "
                << (client->heartbeat(token) ? "accepted" : "refused: the session has ended") << "\n";
    }
    const helper::HelperStatus status = client->status();
    std::cout << "status: active " << (status.isActive() ? "yes" : "no") << ", upstream "
              << status.activeProxyHost().value_or("-") << "\n";
    const helper::DeactivateResult deactivated = client->deactivate(token);
    if (!deactivated.success) {
      std::cout << "deactivate failed: " << describe(deactivated.message, deactivated.error) << "\n";
      return 1;
    }
    std::cout << "deactivated\n";
    return 0;
  } catch (const helper::HelperClientError& e) {
    // Not reachable, refused (with the refusal's code), no reply in time.
    std::cout << "example: " << describe(e.what(), e.code()) << "\n";
    return 2;
  }
}
