#include "helper/config/proxy_config.h"

#include <gtest/gtest.h>

#include <ostream>

namespace helper {

// So that a failed comparison shows both configurations.
void PrintTo(const ProxyConfig& c, std::ostream* os) {
  *os << rawValue(c.kind) << " host='" << c.host << "' port=" << c.port << " user=" << c.username.value_or("(absent)")
      << " pass=" << c.password.value_or("(absent)");
}

namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

ProxyConfig cfg(std::string host, uint16_t port, Opt user = {}, Opt pass = {}, ProxyKind kind = ProxyKind::socks5) {
  return ProxyConfig{std::move(host), port, std::move(user), std::move(pass), kind};
}
ProxyConfig http(std::string host, uint16_t port, Opt user = {}, Opt pass = {}) {
  return cfg(std::move(host), port, std::move(user), std::move(pass), ProxyKind::http);
}

TEST(ProxyConfigTest, Parse) {
  const std::pair<std::string, std::optional<ProxyConfig>> cases[] = {
      // Trimming and emptiness.
      {"  socks5://alice:s3cret@proxy.example:1080\n", cfg("proxy.example", 1080, "alice", "s3cret")},
      {"\u00a0\u2003socks5://h:1\u3000\u2029", cfg("h", 1)},
      {"", nullopt},
      {" \t\r\n ", nullopt},
      {"socks5://pro xy:1080", nullopt},
      {std::string("socks5://h\0x:1", 14), nullopt},
      // Bare forms.
      {"192.0.2.7:1080", cfg("192.0.2.7", 1080)},
      {"192.0.2.7", nullopt},
      {"proxy.example:", nullopt},
      // The four-field form host:port:user:pass, always SOCKS5.
      {"192.0.2.7:1080:bob:pw", cfg("192.0.2.7", 1080, "bob", "pw")},
      {"192.0.2.7:1080:bob:", cfg("192.0.2.7", 1080, "bob")},
      {":1080:bob:pw", nullopt},
      {"h:1080::pw", nullopt},
      {"http:80:u:p", cfg("http", 80, "u", "p")},
      {"h:1:u:p:x", nullopt},
      {"h:1:u@x:p", nullopt},
      // Kind: http:// in any case, after the trimming; anything else is SOCKS5.
      {"hTtP://u:p@h:8080", http("h", 8080, "u", "p")},
      {"  http://h:80", http("h", 80)},
      {"https://h:443", cfg("h", 443)},
      {"socks5h://h:1080", cfg("h", 1080)},
      // Ports.
      {"socks5://h:0", nullopt},
      {"socks5://h:65536", nullopt},
      {"socks5://h:65535", cfg("h", 65535)},
      {"socks5://h:00080", cfg("h", 80)},
      {"socks5://h:99999999999999999999", nullopt},
      {"socks5://h", nullopt},
      {"socks5://h:http", nullopt},
      {"socks5://h:8.", nullopt},
      // User info: percent-decoded once; empty or undecodable is absent.
      {"socks5://alice@h:1", cfg("h", 1, "alice")},
      {"socks5://:pw@h:1", cfg("h", 1, nullopt, "pw")},
      {"socks5://@h:1", cfg("h", 1)},
      {"socks5://:@h:1", cfg("h", 1)},
      {"socks5://u:a:b@h:1", cfg("h", 1, "u", "a:b")},
      {"socks5://me%40corp:pw@h:1", cfg("h", 1, "me@corp", "pw")},
      {"socks5://u:100%2541@h:1", cfg("h", 1, "u", "100%41")},
      {"socks5://%D0%AF:%E2%82%AC@h:1", cfg("h", 1, "Я", "€")},
      {"socks5://u:%zz@h:1", nullopt},
      {"socks5://%FF:pw@h:1", cfg("h", 1, nullopt, "pw")},
      // Hosts.
      {"[2001:db8::1]:1080", cfg("2001:db8::1", 1080)},
      {"http://u:p@[::1]:3128", http("::1", 3128, "u", "p")},
      {"2001:db8::1:1080", nullopt},
      {"socks5://Proxy.EXAMPLE:1", cfg("Proxy.EXAMPLE", 1)},
      {"socks5://ex%2Dample:1", cfg("ex-ample", 1)},
      {"socks5://:1080", nullopt},
      {"socks5://u:p@:1080", nullopt},
      {"socks5://h:1080/some/path?x=1#frag", cfg("h", 1080)},
      {"socks5://", nullopt},
      {"://h:1", nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(ProxyConfig::parse(input), expected) << "'" << input << "'";
}

}  // namespace
}  // namespace helper
