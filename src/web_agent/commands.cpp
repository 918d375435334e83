// The agent's place in the program: the setup step and the notifier that
// turns its reports into window events.
#include <cstdlib>

#include "base/runtime.h"
#include "platform/platform.h"
#include "web_agent/detail.h"

namespace corvantis::web_agent {

namespace {

class WindowNotifier final : public Notifier {
 public:
  explicit WindowNotifier(platform::App& app) : app_(app) {}

  void pairing_requested(const PendingPairing& pending) override {
    // The user has to see the code: the window comes forward first.
    auto labels = app_.window_labels();
    if (!labels.empty()) app_.bring_forward(labels.front());
    app_.emit("web-agent:pairing-request", to_json_text(pending));
  }

  void changed() override { app_.emit("web-agent:changed", "null"); }

 private:
  platform::App& app_;
};

// Tests that run the whole program pick the agent's ports, so that parallel
// runs do not compete for the fixed five, or keep it from starting at launch
// ("off"). Nothing: the fixed ports.
std::optional<std::vector<std::uint16_t>> test_ports() {
  const char* wanted = std::getenv("CORVANTIS_TEST_AGENT_PORTS");
  if (!wanted || !*wanted) return std::nullopt;
  if (std::string_view(wanted) == "off") return std::vector<std::uint16_t>{};
  std::vector<std::uint16_t> chosen;
  for (const char* at = wanted; *at;) {
    char* end = nullptr;
    unsigned long port = std::strtoul(at, &end, 10);
    if (end == at || port > 65535) return std::nullopt;
    chosen.push_back(static_cast<std::uint16_t>(port));
    at = *end == ',' ? end + 1 : end;
  }
  return chosen;
}

}  // namespace

void init(platform::App& app) {
  std::optional<std::string> path;
  if (auto dir = app.config_dir(); !dir.empty()) path = dir + "/web-agent.json";
  auto agent = Agent::create(std::move(path), std::make_unique<WindowNotifier>(app), CORVANTIS_AGENT_DEV_ORIGINS);
  app.manage(agent);
  auto ports = test_ports();
  if (ports && ports->empty()) return;
  if (ports) agent->use_ports(std::move(*ports));
  if (!agent->enabled()) return;
  Runtime::instance().spawn([agent] { agent->start(); });
}

}  // namespace corvantis::web_agent
