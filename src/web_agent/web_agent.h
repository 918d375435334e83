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
#include <mutex>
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

// One approved site. Times are milliseconds since the Unix epoch, 0 meaning never.
struct Pairing {
  std::string origin;
  std::string token_sha256;
  std::uint64_t created_at = 0;
  std::uint64_t last_used_at = 0;
  bool operator==(const Pairing&) const = default;
};

// The content of "web-agent.json".
struct AgentConfig {
  bool enabled = true;
  std::vector<std::string> extra_origins;
  std::vector<Pairing> pairings;
  bool operator==(const AgentConfig&) const = default;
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

// What a page learns about its pairing request.
struct PairingState {
  enum class Kind { pending, approved, denied, expired };
  Kind kind = Kind::expired;
  std::string value;  // the code (pending) or the token (approved)
};

// Told of new pairing requests and of every change the status shows; called
// from any thread, never with the agent's lock held.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void pairing_requested(const PendingPairing& pending) = 0;
  virtual void changed() = 0;
};

// The settings file: the reader takes the object and the array forms; the
// writer gives the indented object form without a final newline.
Result<AgentConfig> parse_config(std::string_view text);
std::string config_text(const AgentConfig& config);

// Compact JSON, keys in declaration order (command replies and event payloads).
std::string to_json_text(const PendingPairing& pending);
std::string to_json_text(const AgentStatus& status);

// The hosted web app's origins, fixed when the program is built.
std::string_view production_origin();
std::string_view staging_origin();

inline constexpr std::uint16_t kPorts[] = {47811, 47812, 47813, 47814, 47815};

namespace detail {
struct Inner;
class Server;
class Permits;
class PairingSignal;
}  // namespace detail

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Reads the settings file at `config_path` (nothing is read or ever written
  // without one); development origins only in a build that asks for them.
  static std::shared_ptr<Agent> create(std::optional<std::string> config_path, std::unique_ptr<Notifier> notifier,
                                       bool allow_dev_origins = false);
  static std::shared_ptr<Agent> with_config(AgentConfig config, std::optional<std::string> config_path,
                                            std::unique_ptr<Notifier> notifier, bool allow_dev_origins);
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
  PairingState pairing_state(const std::string& id, const std::string& origin);
  bool check_token(const std::string& origin, const std::string& token);
  void unpair_token(const std::string& origin, const std::string& token);
  void revoke_origin(const std::string& origin);

  // Origins.
  bool is_allowed_origin(std::string_view origin);
  Result<void> set_extra_origins(const std::vector<std::string>& origins);

  // The server: binds the first free port of `ports` on 127.0.0.1 and serves
  // on the runtime; a start while one listens does nothing.
  void start();
  void start_on(const std::vector<std::uint16_t>& ports);
  // The ports `start` tries, the fixed five unless narrowed (tests do).
  void use_ports(std::vector<std::uint16_t> ports);
  // Stops listening, answers waiting pairing polls, fails requests still
  // waiting for a permit, and closes every connection.
  void stop();

  // For the server's own parts.
  detail::Permits& permits() { return *permits_; }
  detail::PairingSignal& pairing_signal() { return *pairing_signal_; }

 private:
  Agent(AgentConfig config, std::optional<std::string> config_path, std::unique_ptr<Notifier> notifier,
        bool allow_dev_origins);
  // A copy of the settings to save, numbered so that saves land in order.
  struct Snapshot {
    AgentConfig config;
    std::uint64_t sequence = 0;
  };
  Snapshot snapshot_locked();
  void save(const Snapshot& snapshot);
  void expire_locked(Steady::time_point now);
  std::optional<std::vector<std::string>> validate_origins(const std::vector<std::string>& origins,
                                                           std::string& failure) const;

  std::optional<std::string> config_path_;
  std::unique_ptr<Notifier> notifier_;
  std::mutex mutex_;
  std::unique_ptr<detail::Inner> inner_;
  std::unique_ptr<detail::Permits> permits_;
  std::unique_ptr<detail::PairingSignal> pairing_signal_;
  const bool allow_dev_origins_;
  std::vector<std::uint16_t> ports_{std::begin(kPorts), std::end(kPorts)};
  std::mutex start_mutex_;  // overlapping starts take turns: never two listeners
  std::mutex save_mutex_;   // saves in snapshot order: an older one never lands last
  std::uint64_t saved_sequence_ = 0;
  bool keep_aside_ = false;  // the file on disk could not be read: move it aside before the first save
};

// `sha256_hex` of a token; ids and tokens are `random_hex` of 16 and 32 bytes.
std::string sha256_hex(std::string_view text);
Result<std::string> random_hex(std::size_t bytes);

// The setup step: creates the agent with its settings in the application's
// configuration folder, shares it as application state and starts it when
// its switch is on.
void init(platform::App& app);

}  // namespace corvantis::web_agent
