// The agent's state, its settings file and its status record.
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "json/reader.h"
#include "json/writer.h"
#include "web_agent/detail.h"

namespace corvantis::web_agent {

using detail::AgentConfig;
using detail::Pairing;
using detail::PairingState;

using detail::Inner;

namespace {

Result<void> read_origins(json::Reader& in, AgentConfig& config) {
  auto list = json::read_list<std::string>(in, [](json::Reader& r) { return r.string(); });
  if (!list) return std::move(list).failure();
  config.extra_origins = std::move(*list);
  return {};
}

// These key names and those of kConfigFields must match what config_text writes, since
// parse_config reads that text back at the next start.
const std::array<json::Field<Pairing>, 4> kPairingFields{{
    {"origin", json::member<&Pairing::origin>, true},
    {"tokenSha256", json::member<&Pairing::token_sha256>, true},
    {"createdAt", json::member<&Pairing::created_at>, true},
    {"lastUsedAt", json::member<&Pairing::last_used_at>, false},
}};
const json::RecordSpec<Pairing> kPairingSpec{"Pairing", kPairingFields, true};

Result<Pairing> read_pairing(json::Reader& in) { return json::read_record(in, kPairingSpec); }

Result<void> read_pairings(json::Reader& in, AgentConfig& config) {
  // The list is read whole before it is moved into `config`, so a bad entry leaves the pairings
  // there as they were.
  auto list = json::read_list(in, &read_pairing);
  if (!list) return std::move(list).failure();
  config.pairings = std::move(*list);
  return {};
}

const std::array<json::Field<AgentConfig>, 3> kConfigFields{{
    {"enabled", json::member<&AgentConfig::enabled>, false},
    {"extraOrigins", read_origins, false},
    {"pairings", read_pairings, false},
}};
const json::RecordSpec<AgentConfig> kConfigSpec{"AgentConfig", kConfigFields, true};

// Creates each missing folder of `dir` private to the user.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    // For "/home/u/app" this tries "/", "/home", "/home/u" and "/home/u/app" in turn. mkdir fails
    // harmlessly on folders that exist, and any other failure shows when the temporary file cannot
    // be opened.
    at /= part;
    ::mkdir(at.c_str(), 0700);
  }
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of zero counts as failure, or the loop could spin forever. A short write is normal:
    // after 4096 of 10000 bytes, the next round offers the remaining 5904.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The temporary file, empty and ours. Whatever else holds its name (a link,
// a pipe, a second name of another file) is removed, not followed or filled;
// nothing here can block, not even on a pipe nobody reads.
int open_temporary(const std::filesystem::path& temporary) {
  constexpr int kTries = 4;  // each lost only to another program recreating the entry
  for (int tries = 0; tries < kTries; ++tries) {
    // O_TRUNC is left out on purpose: the name may be a second link to another file, which would
    // be emptied before fstat could tell. O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK turns
    // a pipe without a reader into ENXIO.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Kept because a failing unlink overwrites errno before the EISDIR test reads it.
      const int error = errno;
      if ((error == ELOOP || error == ENXIO) && ::unlink(temporary.c_str()) == 0) continue;
      // rmdir removes only an empty folder; one with contents stays and the save is given up.
      if (error == EISDIR && ::rmdir(temporary.c_str()) == 0) continue;
      return -1;
    }
    struct stat st {};
    // A pipe that has a reader opens without error and is caught here. The link count is checked
    // before ftruncate, so a file with a second name keeps its contents.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ::ftruncate(fd, 0) == 0) return fd;
    ::close(fd);
    if (::unlink(temporary.c_str()) != 0) return -1;
  }
  return -1;
}

// Through the temporary file, flushed before the rename and the folder after
// it, so a crash leaves the old file or the new one, never a torn one.
void write_settings(const std::filesystem::path& path, std::string_view text) {
  make_private_dirs(path.parent_path());
  auto temporary = path;
  // "agent.json" gives "agent.json.tmp" in the same folder, which keeps the rename within one file
  // system, where it replaces the old file in one step.
  temporary.replace_extension(".json.tmp");
  int fd = open_temporary(temporary);
  if (fd < 0) return;
  // The mode given to open applies only to a file it creates; a leftover temporary file keeps its
  // old mode until fchmod sets it.
  bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // close comes first in the test so that the descriptor is released even when writing failed. The
  // settings file is still untouched at this point.
  if (::close(fd) != 0 || !written) return;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return;
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// The settings file's text, or nothing when it is missing or unreadable: not
// a regular file (a pipe would block start-up), or larger than any settings.
std::optional<std::string> read_settings(const std::string& path) {
  // A pairing takes about 150 bytes; real settings stay far below this.
  constexpr off_t kSettingsLimit = 4 * 1024 * 1024;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kSettingsLimit) {
    // From here an empty file gives an empty string, which is distinct from nothing at all.
    text.emplace();
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The size is checked again because the file can grow after fstat. Exactly 4 MiB is
      // accepted, one byte more drops the whole text. Testing n < 0 first keeps a negative count
      // out of the cast.
      if (n < 0 || text->size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kSettingsLimit)) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

void write_pending(json::TextWriter& out, const PendingPairing& pending) {
  out.begin_object()
      .key("id")
      .string(pending.id)
      .key("origin")
      .string(pending.origin)
      .key("code")
      .string(pending.code)
      .end_object();
}

void write_texts(json::TextWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& text : texts) out.string(text);
  out.end_array();
}

}  // namespace

namespace detail {

namespace {
// Shared by both clocks, so a test moves steady and wall time by the same amount.
std::atomic<std::int64_t> clock_offset_ms{0};
}

Steady::time_point steady_now() { return Steady::now() + std::chrono::milliseconds(clock_offset_ms.load()); }

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch() + std::chrono::milliseconds(clock_offset_ms.load());
  // Clamped before the cast, as a negative time would become a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void advance_clocks_for_tests(std::chrono::milliseconds by) { clock_offset_ms += by.count(); }

// `grant` runs once: here on the caller's thread when a permit is free, otherwise later from
// release() or fail_waiters(). It runs outside the lock, so it may call Permits again.
void Permits::acquire(Grant grant) {
  {
    std::lock_guard lock(mutex_);
    // Grants queue only while free_ is 0, and release() raises free_ only when the queue is empty.
    // Waiters and free permits therefore never exist together, and try_acquire cannot overtake a
    // waiter.
    if (free_ == 0) {
      waiters_.push_back(std::move(grant));
      return;
    }
    --free_;
  }
  grant(true);
}

// Destroying a permit can run the next waiter's grant on this thread, so do not do it while
// holding a lock that grant needs.
Permit::~Permit() { permits(*agent_).release(); }

bool Permits::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void Permits::release() {
  Grant next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The permit passes straight to the oldest waiter. With free_ at 0 and two waiting, free_
    // stays 0 and one still waits, so no other caller can take the permit in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next(true);
}

void Permits::fail_waiters() {
  std::deque<Grant> failed;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock, so release() cannot also call one of these. The free count stays
    // as it is, because waiters hold no permit.
    failed.swap(waiters_);
  }
  for (auto& grant : failed) grant(false);
}

std::size_t Permits::available() {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t Permits::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::uint64_t PairingSignal::subscribe(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  return waiters_.add(std::move(wake));
}

// A wake that notify_all has already taken out may still run after this returns, so what it
// captures must outlive that call.
void PairingSignal::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiters_.remove(id);
}

std::size_t PairingSignal::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void PairingSignal::notify_all() {
  NumberedCallbacks::Callbacks woken;
  {
    std::lock_guard lock(mutex_);
    woken = waiters_.take_all();
  }
  // Called without the lock, so that a wake may subscribe or unsubscribe itself.
  for (auto& [id, wake] : woken) wake();
}

}  // namespace detail

Result<AgentConfig> detail::parse_config(std::string_view text) {
  return json::from_text<AgentConfig>(text, [](json::Reader& in) { return json::read_record(in, kConfigSpec); });
}

std::string detail::config_text(const AgentConfig& config) {
  // The file keeps the record's own key order, which is not the sorted one.
  nlohmann::ordered_json value;
  value["enabled"] = config.enabled;
  value["extraOrigins"] = config.extra_origins;
  auto pairings = nlohmann::ordered_json::array();
  for (const auto& p : config.pairings) {
    nlohmann::ordered_json entry;
    entry["origin"] = p.origin;
    entry["tokenSha256"] = p.token_sha256;
    entry["createdAt"] = p.created_at;
    entry["lastUsedAt"] = p.last_used_at;
    pairings.push_back(std::move(entry));
  }
  value["pairings"] = std::move(pairings);
  // With `replace`, bytes that are not valid UTF-8 become the replacement character; the default
  // handler would throw and the save would be lost.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json_text(const PendingPairing& pending) {
  json::TextWriter out;
  write_pending(out, pending);
  return out.take();
}

std::string to_json_text(const AgentStatus& status) {
  json::TextWriter out;
  out.begin_object().key("enabled").boolean(status.enabled).key("port");
  // The key is already written, so one value must follow in either case; null keeps it present
  // when no server is listening.
  if (status.port)
    out.number(std::uint64_t{*status.port});
  else
    out.null();
  out.key("error");
  if (status.error)
    out.string(*status.error);
  else
    out.null();
  out.key("builtinOrigins");
  write_texts(out, status.builtin_origins);
  out.key("extraOrigins");
  write_texts(out, status.extra_origins);
  out.key("pairings").begin_array();
  for (const auto& p : status.pairings)
    out.begin_object()
        .key("origin")
        .string(p.origin)
        .key("createdAt")
        .number(p.created_at)
        .key("lastUsedAt")
        .number(p.last_used_at)
        .end_object();
  out.end_array().key("pending").begin_array();
  for (const auto& p : status.pending) write_pending(out, p);
  out.end_array().end_object();
  return out.take();
}

std::string_view production_origin() { return CORVANTIS_AGENT_PRODUCTION_ORIGIN; }
std::string_view staging_origin() { return CORVANTIS_AGENT_STAGING_ORIGIN; }

Agent::Agent(std::unique_ptr<detail::Core> core) : core_(std::move(core)) {}

Agent::~Agent() = default;

namespace detail {

Core::Core(AgentConfig config, std::optional<std::string> path, std::unique_ptr<Notifier> told, bool dev_origins)
    : config_path(std::move(path)), notifier(std::move(told)), allow_dev_origins(dev_origins) {
  inner.config = std::move(config);
}

Core& core(Agent& agent) { return *agent.core_; }

// Does not read `config_path`; that is only where save() writes later. Without a path, settings
// live in memory alone.
std::shared_ptr<Agent> with_config(AgentConfig config, std::optional<std::string> config_path,
                                   std::unique_ptr<Notifier> notifier, bool allow_dev_origins) {
  return std::make_shared<Agent>(
      std::make_unique<Core>(std::move(config), std::move(config_path), std::move(notifier), allow_dev_origins));
}

// Call with the core's mutex held, so that the numbers follow the order of the changes; save()
// relies on it.
Core::Snapshot Core::snapshot_locked() { return Snapshot{inner.config, ++inner.sequence}; }

void Core::save(const Snapshot& snapshot) {
  if (!config_path) return;
  std::lock_guard lock(save_mutex);
  // Saves run outside the state mutex and can arrive out of order. If snapshot 8 is written first,
  // a late 7 is dropped here instead of undoing it.
  if (snapshot.sequence <= saved_sequence) return;
  saved_sequence = snapshot.sequence;
  std::filesystem::path path(*config_path);
  if (keep_aside) {
    // A file we could not read may hold pairings the user wants back.
    auto aside = path;
    aside += ".invalid";
    // ENOENT means there is nothing to keep. On any other failure the unread file stays in place
    // and keep_aside stays set, so the next save tries the move again.
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) return;
    // Cleared after the first move, or the next save would put a good file over the one set aside.
    keep_aside = false;
  }
  write_settings(path, config_text(snapshot.config));
}

}  // namespace detail

std::shared_ptr<Agent> Agent::create(std::optional<std::string> config_path, std::unique_ptr<Notifier> notifier,
                                     bool allow_dev_origins) {
  AgentConfig config;
  bool keep_aside = false;
  if (config_path) {
    auto text = read_settings(*config_path);
    auto parsed = text ? detail::parse_config(*text) : Result<AgentConfig>(fail("unreadable"));
    if (parsed) {
      config = std::move(*parsed);
    } else {
      struct stat st {};
      // lstat also counts a link whose target is gone as present. A file that is simply missing
      // leaves the flag false, and the defaults apply.
      keep_aside = ::lstat(config_path->c_str(), &st) == 0;
    }
  }
  auto agent = detail::with_config(std::move(config), std::move(config_path), std::move(notifier), allow_dev_origins);
  detail::core(*agent).keep_aside = keep_aside;
  return agent;
}

AgentStatus Agent::status() {
  AgentStatus status;
  status.builtin_origins = {std::string(production_origin()), std::string(staging_origin())};
  std::lock_guard lock(core_->mutex);
  // Must come before `pending` is copied, so that expired requests are not reported.
  core_->expire_locked(detail::steady_now());
  const auto& inner = core_->inner;
  status.enabled = inner.config.enabled;
  if (inner.server) status.port = detail::server_port(*inner.server);
  status.error = inner.start_error;
  status.extra_origins = inner.config.extra_origins;
  // The token hash is left out, so it does not reach the status record.
  for (const auto& p : inner.config.pairings) status.pairings.push_back({p.origin, p.created_at, p.last_used_at});
  status.pending = inner.pending;
  return status;
}

bool Agent::enabled() {
  std::lock_guard lock(core_->mutex);
  return core_->inner.config.enabled;
}

AgentStatus Agent::set_enabled(bool on) {
  detail::Core::Snapshot snapshot;
  {
    std::lock_guard lock(core_->mutex);
    core_->inner.config.enabled = on;
    snapshot = core_->snapshot_locked();
  }
  // The mutex is released by now because start(), stop() and status() each lock it. Saving comes
  // first, so the choice is kept even if no port can be opened; start() records that failure
  // before it returns, and the status below carries it.
  core_->save(snapshot);
  if (on)
    start();
  else
    stop();
  return status();
}

}  // namespace corvantis::web_agent
