// The browser agent: a small HTTP/1 server on 127.0.0.1 through which paired
// pages of the hosted web app, open in an ordinary browser, send their HTTP
// and gRPC requests through this program.
//
// A page asks for pairing, the user approves a four-digit code in the desktop
// window, the page collects a bearer token once, and from then on its requests
// are admitted when the token matches a pairing of the page's origin. Only the
// token's SHA-256 digest is kept, in "web-agent.json". Everything lives in one
// shared `Agent`; its one lock is never held across file, network or notifier
// work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvantis::platform {
class App;
}

namespace corvantis::web_agent {

using Steady = std::chrono::steady_clock;

// A pairing request waiting for the user's answer.
struct PendingPairing {
  std::string id;    // 32 lowercase hexadecimal digits
  std::string origin;
  std::string code;  // exactly four decimal digits
  Steady::time_point created;
};

struct PairingView {
  std::string origin;
  std::uint64_t created_at = 0;
  std::uint64_t last_used_at = 0;
};

struct AgentStatus {
  bool enabled = true;
  std::optional<std::uint16_t> port;
  std::optional<std::string> error;
  std::vector<std::string> builtin_origins;
  std::vector<std::string> extra_origins;
  std::vector<PairingView> pairings;
  std::vector<PendingPairing> pending;
};

// Told of new pairing requests and of every change the status shows; called
// from any thread, never with the agent's lock held.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void pairing_requested(const PendingPairing& pending) = 0;
  virtual void changed() = 0;
};

// Compact JSON, keys in declaration order (command replies and event payloads).
std::string to_json_text(const PendingPairing& pending);
std::string to_json_text(const AgentStatus& status);

class Agent;

namespace detail {
struct Core;
Core& core(Agent& agent);
}  // namespace detail

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Reads the settings file at `config_path` (nothing is read or ever written
  // without one); development origins only in a build that asks for them.
  static std::shared_ptr<Agent> create(std::optional<std::string> config_path, std::unique_ptr<Notifier> notifier,
                                       bool allow_dev_origins = false);
  explicit Agent(std::unique_ptr<detail::Core> core);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  AgentStatus status();
  bool enabled();
  // Stores the switch, saves, then starts or stops the server.
  AgentStatus set_enabled(bool enabled);

  // Pairing.
  Result<PendingPairing> request_pairing(const std::string& origin);
  Result<void> answer_pairing(const std::string& id, bool approve);
  bool check_token(const std::string& origin, const std::string& token);
  void unpair_token(const std::string& origin, const std::string& token);
  void revoke_origin(const std::string& origin);

  // Origins.
  bool is_allowed_origin(std::string_view origin);
  Result<void> set_extra_origins(const std::vector<std::string>& origins);

  // The server: binds the first free port of the agent's ports on 127.0.0.1
  // and serves on the runtime; a start while one listens does nothing.
  void start();
  // The ports `start` tries, the fixed five unless narrowed (tests do).
  void use_ports(std::vector<std::uint16_t> ports);
  // Stops listening, answers waiting pairing polls, fails requests still
  // waiting for a permit, and closes every connection.
  void stop();

 private:
  friend detail::Core& detail::core(Agent& agent);
  std::unique_ptr<detail::Core> core_;
};

// The setup step: creates the agent with its settings in the application's
// configuration folder, shares it as application state and starts it when
// its switch is on.
void init(platform::App& app);

}  // namespace corvantis::web_agent
