// Offline commands: what the helper makes of a proxy URL, and the engine
// configuration it would write for it. Neither needs root or a running
// helper.
#include <iostream>
#include <nlohmann/json.hpp>

#include "helper/config/engine_config.h"
#include "tools/helperctl/command.h"
#include "tools/helperctl/secret_input.h"

namespace {


std::optional<helper::ProxyConfig> parseOrComplain(const std::string& text) {
  auto config = helper::ProxyConfig::parse(text);
  if (!config) std::cerr << "Невалидный proxy URL\n";
  return config;
}

nlohmann::ordered_json optionalText(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

int parseUrl(const std::string& text) {
  const auto config = parseOrComplain(text);
  if (!config) return helperctl::kExitInvalidUrl;
  nlohmann::ordered_json out;
  out["kind"] = std::string(helper::rawValue(config->kind));
  out["host"] = config->host;
  out["port"] = config->port;
  out["username"] = optionalText(config->username);
  out["password"] = optionalText(config->password);
  std::cout << out.dump() << "\n";
  return helperctl::kExitOk;
}

int renderConfig(const std::string& text) {
  const auto config = parseOrComplain(text);
  if (!config) return helperctl::kExitInvalidUrl;
  const helper::Result<std::string> rendered = helper::makeConfig(*config, "utun0");
  if (!rendered) {
    std::cerr << rendered.error().message << "\n";
    return helperctl::kExitRefused;
  }
  std::cout << *rendered << std::flush;
  return helperctl::kExitOk;
}

void registerConfigCommands(CLI::App& app, int& exitCode) {
  static helperctl::SecretInput parseInput("URL", "proxy URL");
  auto* parse = app.add_subcommand(
      "parse-url",
      "Show how the helper reads a proxy URL: prints one JSON object with kind, host, port, "
      "username and password.");
  parseInput.addTo(*parse, "socks5://user:pass@host:port, http://host:port, host:port or host:port:user:pass",
                   std::string("Exit status: 0 parsed; 2 not a usable proxy URL; ") +
                       helperctl::kSecretInputStatus + ".");
  parse->callback([&exitCode] {
    const auto text = parseInput.read();
    exitCode = text ? parseUrl(*text) : EX_USAGE;
  });

  static helperctl::SecretInput renderInput("URL", "proxy URL");
  auto* render = app.add_subcommand(
      "render-config",
      "Print exactly the engine configuration the helper would write for this upstream.");
  renderInput.addTo(
      *render, "the upstream proxy URL, as for parse-url",
      std::string("Exit status: 0 printed; 1 the upstream host cannot go into a configuration; 2 not a "
                  "usable proxy URL; ") +
      helperctl::kSecretInputStatus + ".");
  render->callback([&exitCode] {
    const auto text = renderInput.read();
    exitCode = text ? renderConfig(*text) : EX_USAGE;
  });
}

}  // namespace

HELPERCTL_COMMAND(registerConfigCommands);
