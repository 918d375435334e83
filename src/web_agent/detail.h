// The agent's private parts: its built-in origins and token digest, its
// settings, its state behind the one lock, the permits and the pairing
// signal. The server's parts are in server.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/callbacks.h"
#include "base/result.h"
#include "web_agent/web_agent.h"

namespace corvantis::web_agent {

// The hosted web app's origins, fixed when the program is built.
std::string_view production_origin();
std::string_view staging_origin();

// `sha256_hex` of a token is what the settings file keeps.
std::string sha256_hex(std::string_view text);

}  // namespace corvantis::web_agent

namespace corvantis::web_agent::detail {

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

// The settings file: the reader takes the object and the array forms; the
// writer gives the indented object form without a final newline.
Result<AgentConfig> parse_config(std::string_view text);
std::string config_text(const AgentConfig& config);

// What a page learns about its pairing request.
struct PairingState {
  enum class Kind { pending, approved, denied, expired };
  Kind kind = Kind::expired;
  std::string value;  // the code (pending) or the token (approved)
};

inline constexpr std::uint16_t kPorts[] = {47811, 47812, 47813, 47814, 47815};

// Ids and tokens are `random_hex` of 16 and 32 bytes.
Result<std::string> random_hex(std::size_t bytes);

// A request's answer is collected once; an uncollected one goes when the
// request would have expired.
inline constexpr auto kPairingLifetime = std::chrono::seconds(120);
inline constexpr std::size_t kMaxWaitingSites = 3;
inline constexpr std::uint64_t kLastUsedSaveInterval = 3600000;
inline constexpr std::size_t kPermits = 16;
inline constexpr std::string_view kDevOrigins[] = {"http://127.0.0.1:1420", "http://localhost:1420"};

class Server;
// The port a running server listens on.
std::uint16_t server_port(const Server& server);

struct Answer {
  std::string origin;
  PairingState state;
  Steady::time_point answered;
};

// One execution of a paired page, from its token check to its answer. It
// ends early when the pairing that admitted it goes (revoked, unpaired, or its
// origin no longer allowed): what it waits on at that moment is told at once.
class Execution {
 public:
  // What ends it from now on, replacing the earlier one; runs at once when it
  // has ended already.
  void on_end(std::function<void()> stop);
  void end();
  bool ended();

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::function<void()> stop_;
};

inline constexpr std::string_view kRemoved =
    "The request was stopped because this site was removed in Settings | Web app.";

// A running execution with the pairing that admitted it.
struct Admitted {
  std::string origin;
  std::string token_sha256;
  std::weak_ptr<Execution> execution;
};

struct Inner {
  AgentConfig config;
  std::vector<PendingPairing> pending;
  std::optional<std::string> start_error;
  std::map<std::string, Answer> answers;
  std::shared_ptr<Server> server;  // set while listening
  std::uint64_t sequence = 0;  // numbers snapshots, so saves land in order
  std::vector<Admitted> admitted;
};

// The clocks the agent reads: monotonic for request ages, the system clock
// (milliseconds since the Unix epoch, 0 before it) for stored times. Tests
// move both forward instead of waiting out the two-minute and one-hour rules.
Steady::time_point steady_now();
std::uint64_t now_ms();
void advance_clocks_for_tests(std::chrono::milliseconds by);

// Bounds the executions of paired pages. A waiter is granted a permit (true)
// or told that the agent stopped (false); the grant runs outside the lock.
class Permits {
 public:
  using Grant = std::function<void(bool granted)>;
  explicit Permits(std::size_t count) : free_(count) {}
  void acquire(Grant grant);
  // A permit when one is free, taken at once; false when it would wait.
  bool try_acquire();
  void release();
  // Everyone still waiting is told false.
  void fail_waiters();
  std::size_t available();
  std::size_t waiting();

 private:
  std::mutex mutex_;
  std::size_t free_;
  std::deque<Grant> waiters_;
};

// One held permit; released with the object, which may outlive everything
// else of the agent (a call that runs out unseen), so it keeps the agent.
class Permit {
 public:
  explicit Permit(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

 private:
  std::shared_ptr<Agent> agent_;
};

// Wakes every long poll that is waiting at the moment of the wake; nothing is
// kept for later waiters, so a poll subscribes before it reads the state.
class PairingSignal {
 public:
  std::uint64_t subscribe(std::function<void()> wake);
  void unsubscribe(std::uint64_t id);
  void notify_all();
  std::size_t waiting();

 private:
  std::mutex mutex_;
  NumberedCallbacks waiters_;
};

// Everything an `Agent` holds.
struct Core {
  Core(AgentConfig config, std::optional<std::string> path, std::unique_ptr<Notifier> told, bool dev_origins);

  // A copy of the settings to save, numbered so that saves land in order.
  struct Snapshot {
    AgentConfig config;
    std::uint64_t sequence = 0;
  };
  Snapshot snapshot_locked();
  void save(const Snapshot& snapshot);
  void expire_locked(Steady::time_point now);
  // What removing pairings leaves to do: the settings to save, and the
  // executions whose pairing is gone, taken off the list under the lock.
  struct Removal {
    Snapshot snapshot;
    std::vector<std::shared_ptr<Execution>> ended;
  };
  Removal removal_locked();
  // Once the lock is released: ends those executions, then saves and tells.
  void finish(const Removal& removal);

  const std::optional<std::string> config_path;
  const std::unique_ptr<Notifier> notifier;
  std::mutex mutex;
  Inner inner;
  Permits permits{kPermits};
  PairingSignal pairing_signal;
  const bool allow_dev_origins;
  std::vector<std::uint16_t> ports{std::begin(kPorts), std::end(kPorts)};
  std::mutex start_mutex;  // overlapping starts take turns: never two listeners
  std::mutex save_mutex;   // saves in snapshot order: an older one never lands last
  std::uint64_t saved_sequence = 0;
  bool keep_aside = false;  // the file on disk could not be read: move it aside before the first save
};

// An agent with the given settings; `Agent::create` reads them from its file.
std::shared_ptr<Agent> with_config(AgentConfig config, std::optional<std::string> config_path,
                                   std::unique_ptr<Notifier> notifier, bool allow_dev_origins);
// Binds the first free port of `ports` on 127.0.0.1.
void start_on(Agent& agent, const std::vector<std::uint16_t>& ports);
inline Permits& permits(Agent& agent) { return core(agent).permits; }
inline PairingSignal& pairing_signal(Agent& agent) { return core(agent).pairing_signal; }
PairingState pairing_state(Agent& agent, const std::string& id, const std::string& origin);
// `check_token` for a request that runs an execution: the new execution,
// which ends with its pairing, or none when the token does not admit the origin.
std::shared_ptr<Execution> admit(Agent& agent, const std::string& origin, const std::string& token);

}  // namespace corvantis::web_agent::detail
