// The framers against real proxy servers from Debian on loopback: the
// handshake must succeed where it should, fail with the right code where it
// should, and the tunnel must carry bytes both ways to the test's own echo
// server.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "helper/framers/framer_errors.h"
#include "helper/framers/proxy_http_client.h"
#include "tests/framers/peers.h"

namespace helper {
namespace {

using namespace helper::test;
using namespace std::chrono_literals;
using stream::StreamStage;

ProxyConfig proxyAt(ProxyKind kind, uint16_t port, std::optional<std::string> user = {},
                    std::optional<std::string> password = {}) {
  return ProxyConfig{"127.0.0.1", port, std::move(user), std::move(password), kind};
}

ConnectOutcome open(const ProxyConfig& proxy, const std::string& host, uint16_t port) {
  return ProxyHTTPClient(proxy).openStream(ProxyTarget{host, port}, 10s);
}

// Sends 1 MiB through the tunnel while reading the echo on another thread.
void expectEchoThrough(stream::SocketStream& tunnel) {
  std::vector<uint8_t> data(1 << 20);
  std::mt19937 random(3);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  std::thread writer([&] {
    for (size_t at = 0; at < data.size(); at += 32768) {
      ASSERT_TRUE(tunnel.write(stream::ByteView(data).subspan(at, 32768)));
    }
  });
  std::vector<uint8_t> echoed;
  std::vector<uint8_t> buf(65536);
  while (echoed.size() < data.size()) {
    const ssize_t n = tunnel.read(buf);
    ASSERT_GT(n, 0) << "tunnel ended after " << echoed.size() << " bytes";
    echoed.insert(echoed.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  EXPECT_TRUE(echoed == data) << "the tunnel changed the bytes";
}

void expectTunnel(const ProxyConfig& proxy, const std::string& host, uint16_t port) {
  auto outcome = open(proxy, host, port);
  ASSERT_TRUE(outcome.stream) << stream::describe(outcome.error);
  expectEchoThrough(*outcome.stream);
}

void expectFailure(const ProxyConfig& proxy, uint16_t targetPort, int code) {
  const auto outcome = open(proxy, "127.0.0.1", targetPort);
  EXPECT_FALSE(outcome.stream);
  EXPECT_EQ(outcome.error, (stream::StreamError{StreamStage::handshake, code}))
      << stream::describe(outcome.error);
}

#define START_OR_FAIL(server)                                                     \
  ASSERT_TRUE((server)->waitUntilListening()) << "did not start:\n" << (server)->log()

TEST(InteropTest, MicrosocksWithoutAuthentication) {
  HELPER_SKIP_UNLESS(missingProgram("/usr/bin/microsocks", "microsocks"));
  TempDir dir;
  EchoServer echo;
  auto server = startMicrosocks(dir);
  START_OR_FAIL(server);
  const auto proxy = proxyAt(ProxyKind::socks5, server->port());
  expectTunnel(proxy, "127.0.0.1", echo.port());
  expectTunnel(proxy, "localhost", echo.port());  // the proxy resolves the name
  expectFailure(proxy, freePort(), ECONNREFUSED);
  // Credentials offered to a proxy that wants none: it selects "none".
  expectTunnel(proxyAt(ProxyKind::socks5, server->port(), "u", "p"), "127.0.0.1", echo.port());
}

TEST(InteropTest, MicrosocksWithUsernameAndPassword) {
  HELPER_SKIP_UNLESS(missingProgram("/usr/bin/microsocks", "microsocks"));
  TempDir dir;
  EchoServer echo;
  auto server = startMicrosocks(dir, "alice", "s3cret");
  START_OR_FAIL(server);
  // Through the real URL parser, as a user would give it.
  const auto proxy = ProxyConfig::parse("socks5://alice:s3cret@127.0.0.1:" + std::to_string(server->port()));
  ASSERT_TRUE(proxy);
  expectTunnel(*proxy, "127.0.0.1", echo.port());
  expectFailure(proxyAt(ProxyKind::socks5, server->port(), "alice", "wrong"), echo.port(), kEAUTH);
  expectFailure(proxyAt(ProxyKind::socks5, server->port()), echo.port(), EPROTONOSUPPORT);
}

TEST(InteropTest, DanteWithUsernameAndPassword) {
  HELPER_SKIP_UNLESS(danteUnavailable());
  TempDir dir;
  EchoServer echo;
  auto server = startDante(dir, "socksuser", "s3cret");
  START_OR_FAIL(server);
  expectTunnel(proxyAt(ProxyKind::socks5, server->port(), "socksuser", "s3cret"), "127.0.0.1", echo.port());
  expectFailure(proxyAt(ProxyKind::socks5, server->port(), "socksuser", "wrong"), echo.port(), kEAUTH);
  expectFailure(proxyAt(ProxyKind::socks5, server->port(), "socksuser", "s3cret"), freePort(), ECONNREFUSED);
  expectFailure(proxyAt(ProxyKind::socks5, server->port()), echo.port(), EPROTONOSUPPORT);
}

TEST(InteropTest, TinyproxyWithoutAuthentication) {
  HELPER_SKIP_UNLESS(missingProgram("/usr/bin/tinyproxy", "tinyproxy"));
  TempDir dir;
  EchoServer echo;
  auto server = startTinyproxy(dir);
  START_OR_FAIL(server);
  const auto proxy = proxyAt(ProxyKind::http, server->port());
  expectTunnel(proxy, "127.0.0.1", echo.port());
  expectTunnel(proxy, "localhost", echo.port());
  expectFailure(proxy, freePort(), ECONNREFUSED);  // 500 Unable to connect
}

TEST(InteropTest, TinyproxyWithBasicAuth) {
  HELPER_SKIP_UNLESS(missingProgram("/usr/bin/tinyproxy", "tinyproxy"));
  TempDir dir;
  EchoServer echo;
  auto server = startTinyproxy(dir, "alice", "s3cret");
  START_OR_FAIL(server);
  expectTunnel(proxyAt(ProxyKind::http, server->port(), "alice", "s3cret"), "127.0.0.1", echo.port());
  // Without credentials: 407 Proxy Authentication Required.
  expectFailure(proxyAt(ProxyKind::http, server->port()), echo.port(), kEAUTH);
  // tinyproxy 1.11 answers wrong credentials with 401 Unauthorized, not
  // 407, and only 407 counts as an authentication failure; squid below
  // answers 407.
  expectFailure(proxyAt(ProxyKind::http, server->port(), "alice", "wrong"), echo.port(), ECONNREFUSED);
}

TEST(InteropTest, SquidWithBasicAuth) {
  HELPER_SKIP_UNLESS(missingProgram("/usr/sbin/squid", "squid"));
  TempDir dir;
  EchoServer echo;
  auto server = startSquid(dir, "alice", "s3cret");
  START_OR_FAIL(server);
  const auto proxy = ProxyConfig::parse("http://alice:s3cret@127.0.0.1:" + std::to_string(server->port()));
  ASSERT_TRUE(proxy);
  expectTunnel(*proxy, "127.0.0.1", echo.port());
  // 407 Proxy Authentication Required, with wrong credentials and with none.
  expectFailure(proxyAt(ProxyKind::http, server->port(), "alice", "wrong"), echo.port(), kEAUTH);
  expectFailure(proxyAt(ProxyKind::http, server->port()), echo.port(), kEAUTH);
  expectFailure(*proxy, freePort(), ECONNREFUSED);  // 503 Service Unavailable
}

}  // namespace
}  // namespace helper
