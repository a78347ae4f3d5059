#include "helper/config/proxy_config.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace helper {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

struct ParseCase {
  const char* name;
  std::string input;
  std::optional<ProxyConfig> expected;
};

ProxyConfig cfg(std::string host, uint16_t port, Opt user, Opt pass,
                ProxyKind kind = ProxyKind::socks5) {
  return ProxyConfig{std::move(host), port, std::move(user), std::move(pass), kind};
}

std::string describe(const std::optional<ProxyConfig>& c) {
  if (!c) return "(absent)";
  return std::string(rawValue(c->kind)) + " host='" + c->host + "' port=" + std::to_string(c->port) +
         " user=" + c->username.value_or("(absent)") + " pass=" + c->password.value_or("(absent)");
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesExpectedResult) {
  const auto& c = GetParam();
  const auto got = ProxyConfig::parse(c.input);
  EXPECT_TRUE(got == c.expected) << "input: '" << c.input << "'\n got: " << describe(got)
                                 << "\nwant: " << describe(c.expected);
}

const ParseCase kCases[] = {
    // Trimming and emptiness.
    {"full_url_with_credentials_and_surrounding_space", "  socks5://alice:s3cret@proxy.example:1080\n",
     cfg("proxy.example", 1080, "alice", "s3cret")},
    {"unicode_spaces_trimmed", "\u00a0\u2003socks5://h:1\u3000\u2029", cfg("h", 1, nullopt, nullopt)},
    {"empty", "", nullopt},
    {"spaces_only", " \t\r\n ", nullopt},
    {"inner_space_is_invalid", "socks5://pro xy:1080", nullopt},
    // Bare forms.
    {"bare_ipv4_and_port", "192.0.2.7:1080", cfg("192.0.2.7", 1080, nullopt, nullopt)},
    {"bare_ipv4_without_port", "192.0.2.7", nullopt},
    {"bare_host_trailing_colon", "proxy.example:", nullopt},
    // Four-field form.
    {"four_fields", "192.0.2.7:1080:bob:pw", cfg("192.0.2.7", 1080, "bob", "pw")},
    {"four_fields_empty_password", "192.0.2.7:1080:bob:", cfg("192.0.2.7", 1080, "bob", nullopt)},
    {"four_fields_empty_host_not_rewritten", ":1080:bob:pw", nullopt},
    {"four_fields_empty_user_not_rewritten", "h:1080::pw", nullopt},
    {"four_fields_are_always_socks5", "http:80:u:p", cfg("http", 80, "u", "p")},
    {"five_fields_not_rewritten", "h:1:u:p:x", nullopt},
    {"four_fields_with_at_not_rewritten", "h:1:u@x:p", nullopt},
    // Kind.
    {"http_scheme_upper_case", "HTTP://proxy.example:3128", cfg("proxy.example", 3128, nullopt, nullopt, ProxyKind::http)},
    {"http_scheme_mixed_case_with_creds", "hTtP://u:p@h:8080", cfg("h", 8080, "u", "p", ProxyKind::http)},
    {"http_after_leading_space", "  http://h:80", cfg("h", 80, nullopt, nullopt, ProxyKind::http)},
    {"https_is_socks5", "https://h:443", cfg("h", 443, nullopt, nullopt)},
    {"other_scheme_is_socks5", "ftp://h:21", cfg("h", 21, nullopt, nullopt)},
    {"socks5h_is_socks5", "socks5h://h:1080", cfg("h", 1080, nullopt, nullopt)},
    // Ports.
    {"port_zero", "socks5://h:0", nullopt},
    {"port_65536", "socks5://h:65536", nullopt},
    {"port_65535", "socks5://h:65535", cfg("h", 65535, nullopt, nullopt)},
    {"port_leading_zeros", "socks5://h:00080", cfg("h", 80, nullopt, nullopt)},
    {"port_huge", "socks5://h:99999999999999999999", nullopt},
    {"port_missing", "socks5://h", nullopt},
    {"port_not_numeric", "socks5://h:http", nullopt},
    // User info.
    {"user_only", "socks5://alice@h:1", cfg("h", 1, "alice", nullopt)},
    {"password_only", "socks5://:pw@h:1", cfg("h", 1, nullopt, "pw")},
    {"empty_userinfo", "socks5://@h:1", cfg("h", 1, nullopt, nullopt)},
    {"colon_only_userinfo", "socks5://:@h:1", cfg("h", 1, nullopt, nullopt)},
    {"password_keeps_later_colons", "socks5://u:a:b@h:1", cfg("h", 1, "u", "a:b")},
    {"escaped_at_in_user", "socks5://me%40corp:pw@h:1", cfg("h", 1, "me@corp", "pw")},
    {"decoded_exactly_once", "socks5://u:100%2541@h:1", cfg("h", 1, "u", "100%41")},
    {"utf8_escapes_decode", "socks5://%D0%AF:%E2%82%AC@h:1", cfg("h", 1, "Я", "€")},
    {"bad_percent_escape", "socks5://u:%zz@h:1", nullopt},
    {"undecodable_user_counts_as_absent", "socks5://%FF:pw@h:1", cfg("h", 1, nullopt, "pw")},
    // Hosts.
    {"ipv6_literal_without_scheme", "[2001:db8::1]:1080", cfg("2001:db8::1", 1080, nullopt, nullopt)},
    {"ipv6_literal_with_credentials", "http://u:p@[::1]:3128", cfg("::1", 3128, "u", "p", ProxyKind::http)},
    {"bare_ipv6_without_brackets", "2001:db8::1:1080", nullopt},
    {"host_case_kept", "socks5://Proxy.EXAMPLE:1", cfg("Proxy.EXAMPLE", 1, nullopt, nullopt)},
    {"host_percent_decoded", "socks5://ex%2Dample:1", cfg("ex-ample", 1, nullopt, nullopt)},
    {"empty_host", "socks5://:1080", nullopt},
    {"empty_host_with_userinfo", "socks5://u:p@:1080", nullopt},
    {"path_and_query_ignored", "socks5://h:1080/some/path?x=1#frag", cfg("h", 1080, nullopt, nullopt)},
    {"scheme_only", "socks5://", nullopt},
    {"no_scheme_name", "://h:1", nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyConfigTest, EqualityAndHashAreMemberwise) {
  const auto a = cfg("h", 1, "u", "p");
  std::unordered_set<ProxyConfig> set{a, cfg("h", 1, "u", "q"), cfg("h", 1, "u", nullopt),
                                      cfg("h", 2, "u", "p"), cfg("h", 1, "u", "p", ProxyKind::http),
                                      cfg("H", 1, "u", "p")};
  EXPECT_EQ(set.size(), 6u);
  EXPECT_TRUE(set.count(cfg("h", 1, "u", "p")));
  EXPECT_EQ(std::hash<ProxyConfig>()(a), std::hash<ProxyConfig>()(cfg("h", 1, "u", "p")));
}

TEST(ProxyKindTest, RawValuesAreExact) {
  EXPECT_EQ(rawValue(ProxyKind::socks5), "socks5");
  EXPECT_EQ(rawValue(ProxyKind::http), "http");
  EXPECT_EQ(proxyKindFromRawValue("socks5"), ProxyKind::socks5);
  EXPECT_EQ(proxyKindFromRawValue("http"), ProxyKind::http);
  EXPECT_EQ(proxyKindFromRawValue("HTTP"), nullopt);
  EXPECT_EQ(proxyKindFromRawValue("https"), nullopt);
  EXPECT_EQ(proxyKindFromRawValue(""), nullopt);
}

TEST(ProxyConfigTest, EmbeddedNulIsNotAUrl) {
  EXPECT_FALSE(ProxyConfig::parse(std::string("socks5://h\0x:1", 14)));
}

}  // namespace
}  // namespace helper
