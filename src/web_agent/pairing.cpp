// Pairing requests, answers and tokens. Only a token's digest is kept.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

#include "web_agent/detail.h"

namespace corvantis::web_agent {

using detail::AgentConfig;
using detail::Pairing;
using detail::PairingState;

namespace {

// The three texts below are returned as failures, so the requests that meet them change no
// pairing.
constexpr std::string_view kTooMany =
    "Too many sites are waiting for approval in Corvantis Desktop. Answer them first.";
constexpr std::string_view kExpired = "This approval request has expired. Send the request from the web app again.";
constexpr std::string_view kNoRandom = "Could not make a pairing: the system's random generator failed.";

// Two lowercase digits per byte, high half first: 0xAF becomes "af" and 0x07 becomes "07". Digests
// are compared as text, so this form must stay the same.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// Digests are compared in constant time, so their bytes cannot be guessed
// one by one from answer times.
bool same_digest(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp reads the same length from both sides, hence the size test first. It tells
  // nothing about the token, since a SHA-256 digest in hex has 64 characters whatever was hashed.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> random_code() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(std::string(kNoRandom));
  std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                    (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  char code[8];
  // The remainder gives 0 to 9999 and the padding keeps four digits: bytes 0, 1, 226, 64 make
  // 123456 and so the code 3456, while a remainder of 7 gives 0007.
  std::snprintf(code, sizeof code, "%04u", static_cast<unsigned>(n % 10000));
  return std::string(code);
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex(digest, sizeof digest);
}

// `n` counts bytes, so the text is twice as long: 16 gives the 32 characters of a pairing id, 32
// the 64 of a token.
Result<std::string> detail::random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return fail(std::string(kNoRandom));
  auto out = hex(bytes.data(), n);
  // The raw bytes are the secret in another form. OPENSSL_cleanse wipes them in a way the
  // optimizer does not drop, as it may a plain memset just before the memory is freed.
  OPENSSL_cleanse(bytes.data(), n);
  return out;
}

// The caller holds the mutex. Requests age from their creation and answers from the moment they
// were given, so an approval made late still leaves the site time to collect its token.
void detail::Core::expire_locked(Steady::time_point now) {
  auto old = [&](Steady::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kPairingLifetime;
  };
  std::erase_if(inner.pending, [&](const PendingPairing& p) { return old(p.created); });
  // An approved token nobody collected is not kept for the life of the process.
  std::erase_if(inner.answers, [&](const auto& entry) { return old(entry.second.answered); });
}

Result<PendingPairing> Agent::request_pairing(const std::string& origin) {
  PendingPairing made;
  {
    std::lock_guard lock(core_->mutex);
    auto& pending = core_->inner.pending;
    core_->expire_locked(detail::steady_now());
    // A site has at most one request waiting; asking again replaces it, and the old id finds
    // nothing. This runs before the count, so a site that asks again does not compete with itself
    // for a place.
    std::erase_if(pending, [&](const PendingPairing& p) { return p.origin == origin; });
    if (pending.size() >= detail::kMaxWaitingSites) return fail(std::string(kTooMany));
    auto id = detail::random_hex(16);
    if (!id) return id.failure();
    auto code = random_code();
    if (!code) return code.failure();
    made = PendingPairing{std::move(*id), origin, std::move(*code), detail::steady_now()};
    pending.push_back(made);
  }
  // Called after the lock is released, so a notifier that calls back into the agent does not meet
  // the held mutex.
  core_->notifier->pairing_requested(made);
  core_->notifier->changed();
  core_->pairing_signal.notify_all();
  return made;
}

Result<void> Agent::answer_pairing(const std::string& id, bool approve) {
  std::optional<detail::Core::Snapshot> snapshot;
  {
    std::lock_guard lock(core_->mutex);
    auto& pending = core_->inner.pending;
    core_->expire_locked(detail::steady_now());
    auto found = std::find_if(pending.begin(), pending.end(), [&](const PendingPairing& p) { return p.id == id; });
    if (found == pending.end()) return fail(std::string(kExpired));
    detail::Answer answer{found->origin, {}, detail::steady_now()};
    if (approve) {
      // Made before anything changes: if the generator fails, the request is still waiting and can
      // be answered again.
      auto token = detail::random_hex(32);
      if (!token) return token.failure();
      // The config gets the digest, taken before the token is moved into the answer, where one
      // poll can collect it.
      core_->inner.config.pairings.push_back({found->origin, sha256_hex(*token), detail::now_ms(), 0});
      answer.state = {PairingState::Kind::approved, std::move(*token)};
      snapshot = core_->snapshot_locked();
    } else {
      answer.state = {PairingState::Kind::denied, {}};
    }
    // `found` points into the list, so its origin is read before this. Both changes share one
    // lock, so a poll sees the request or its answer, with no gap between them.
    pending.erase(found);
    core_->inner.answers[id] = std::move(answer);
  }
  // A denial leaves the config as it was and takes no snapshot.
  if (snapshot) core_->save(*snapshot);
  core_->notifier->changed();
  core_->pairing_signal.notify_all();
  return {};
}

PairingState detail::pairing_state(Agent& agent, const std::string& id, const std::string& origin) {
  auto& c = core(agent);
  std::unique_lock lock(c.mutex);
  auto before = c.inner.pending.size();
  c.expire_locked(detail::steady_now());
  if (c.inner.pending.size() != before) {
    // The lock is let go for the notifier, so the lists may change meanwhile. The lookups below
    // start afresh once it is held again.
    lock.unlock();
    c.notifier->changed();
    lock.lock();
  }
  for (const auto& p : c.inner.pending)
    if (p.id == id && p.origin == origin) return {PairingState::Kind::pending, p.code};
  auto answer = c.inner.answers.find(id);
  // The origin must match as well as the id, so one site cannot collect a token approved for
  // another.
  if (answer != c.inner.answers.end() && answer->second.origin == origin) {
    auto state = std::move(answer->second.state);
    // An answer is handed out once; a later poll with the same id gets the default state.
    c.inner.answers.erase(answer);
    return state;
  }
  return {};
}

namespace {

// The token check; an execution given is entered beside the pairing that
// admits it, under the same lock, so that no removal can slip in between.
bool check(detail::Core& c, const std::string& origin, const std::string& token,
           const std::shared_ptr<detail::Execution>& execution) {
  if (token.empty()) return false;
  auto digest = sha256_hex(token);
  auto now = detail::now_ms();
  detail::Core::Snapshot snapshot;
  {
    std::lock_guard lock(c.mutex);
    auto& pairings = c.inner.config.pairings;
    auto found = std::find_if(pairings.begin(), pairings.end(), [&](const Pairing& p) {
      return p.origin == origin && same_digest(p.token_sha256, digest);
    });
    if (found == pairings.end()) return false;
    if (execution) {
      // The list holds weak references, so finished executions leave dead entries, swept out here
      // before a new one is added.
      std::erase_if(c.inner.admitted, [](const detail::Admitted& a) { return a.execution.expired(); });
      c.inner.admitted.push_back({origin, found->token_sha256, execution});
    }
    // If the wall clock was set back, the subtraction would wrap to a huge gap: last use 5000 and
    // now 4000 count as 0.
    std::uint64_t gap = found->last_used_at > now ? 0 : now - found->last_used_at;
    found->last_used_at = now;
    if (gap < detail::kLastUsedSaveInterval) return true;
    snapshot = c.snapshot_locked();
  }
  c.save(snapshot);
  return true;
}

}  // namespace

bool Agent::check_token(const std::string& origin, const std::string& token) {
  return check(*core_, origin, token, nullptr);
}

// The execution is made before the check because it must be entered under the check's lock. The
// returned pointer is what keeps it alive; null means the token was refused.
std::shared_ptr<detail::Execution> detail::admit(Agent& agent, const std::string& origin, const std::string& token) {
  auto execution = std::make_shared<Execution>();
  if (!check(core(agent), origin, token, execution)) return nullptr;
  return execution;
}

// Called with the mutex held, after the pairings were edited. Matching on origin and digest ends
// only what lost its own pairing: if a site has two tokens and one goes, executions admitted by
// the other run on.
detail::Core::Removal detail::Core::removal_locked() {
  Removal removal{snapshot_locked(), {}};
  std::erase_if(inner.admitted, [&](const Admitted& a) {
    auto execution = a.execution.lock();
    if (!execution) return true;
    bool paired = std::any_of(inner.config.pairings.begin(), inner.config.pairings.end(), [&](const Pairing& p) {
      return p.origin == a.origin && p.token_sha256 == a.token_sha256;
    });
    if (!paired) removal.ended.push_back(std::move(execution));
    return !paired;
  });
  return removal;
}

// Called without the mutex, since ending an execution runs its stop callback, which is free to
// call into the agent.
void detail::Core::finish(const Removal& removal) {
  for (const auto& execution : removal.ended) execution->end();
  save(removal.snapshot);
  notifier->changed();
}

void detail::Execution::on_end(std::function<void()> stop) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      stop_ = std::move(stop);
      return;
    }
  }
  // The execution ended before the callback could be stored, so it runs here, on the caller's
  // thread. Passing null just clears a stored callback.
  if (stop) stop();
}

void detail::Execution::end() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    // Moved out under the lock and run outside it, so the callback runs once and may itself call
    // ended() or on_end().
    stop = std::move(stop_);
  }
  if (stop) stop();
}

bool detail::Execution::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

void Agent::unpair_token(const std::string& origin, const std::string& token) {
  auto digest = sha256_hex(token);
  detail::Core::Removal removal;
  {
    std::lock_guard lock(core_->mutex);
    auto removed = std::erase_if(core_->inner.config.pairings, [&](const Pairing& p) {
      return p.origin == origin && same_digest(p.token_sha256, digest);
    });
    // Nothing matched, so there is nothing to save or announce.
    if (removed == 0) return;
    removal = core_->removal_locked();
  }
  core_->finish(removal);
}

void Agent::revoke_origin(const std::string& origin) {
  detail::Core::Removal removal;
  {
    std::lock_guard lock(core_->mutex);
    std::erase_if(core_->inner.config.pairings, [&](const Pairing& p) { return p.origin == origin; });
    removal = core_->removal_locked();
  }
  core_->finish(removal);
}

}  // namespace corvantis::web_agent
