// The upstream proxy as the user gives it: one line of text turned into a
// host, a port, optional credentials and a protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

enum class ProxyKind { socks5, http };

// "socks5" or "http": the text written as the proxy type in the engine
// configuration.
std::string_view rawValue(ProxyKind kind);

struct ProxyConfig {
  std::string host;  // percent-decoded, never empty, not lowercased
  uint16_t port = 0; // 1..65535
  std::optional<std::string> username;  // never empty when present
  std::optional<std::string> password;  // never empty when present
  ProxyKind kind = ProxyKind::socks5;

  // Accepts a full URL ("socks5://user:pass@host:1080", "http://host:3128"),
  // a bare "host:port" and the four-field form "host:port:user:pass".
  // Absent when the text is not a usable proxy URL; never throws.
  static std::optional<ProxyConfig> parse(std::string_view text);

  bool operator==(const ProxyConfig&) const = default;
};

}  // namespace helper
