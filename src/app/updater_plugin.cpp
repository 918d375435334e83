/*
 * Answers the update commands of a page: a check finds a newer release and hands out a number for
 * it, and later commands name the release by that number. The check and both downloads run as jobs
 * on the blocking pool and answer through the call's reply, while `install` is answered on the
 * spot. Jobs share the numbered releases and the set of verified numbers under one lock, which is
 * not held during a transfer.
 */
#include "app/updater_plugin.h"

#include <curl/curl.h>

#include <map>
#include <mutex>
#include <set>

#include "app/updater.h"
#include "base/runtime.h"
#include "base/timeouts.h"
#include "json/writer.h"

namespace corvantis::app {

namespace {

using json = nlohmann::json;

// A release description is a small JSON document; an update is a package.
constexpr std::size_t kMaxDescription = 1 << 20;
constexpr std::size_t kMaxPackage = std::size_t(1) << 30;

std::string platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

struct Sink {
  std::string body;
  std::size_t limit;
  std::function<void(std::size_t)> progress;
};

// libcurl ends the transfer with an error when the count returned differs from the one offered, so
// 0 is how the limit stops it. A body of exactly `limit` bytes still passes.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) return 0;
  sink->body.append(data, n);
  if (sink->progress) sink->progress(n);
  return n;
}

// HTTPS only, certificates checked, redirects kept on HTTPS.
Result<std::string> fetch(const std::string& url, long timeout_ms, std::size_t limit,
                          std::function<void(std::size_t)> progress = {}) {
  CURL* curl = curl_easy_init();
  if (!curl) return fail("Could not create the HTTP client");
  Sink sink{{}, limit, std::move(progress)};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Fetches run on pool threads; without this, libcurl may use signals for its timeouts, which
  // does not suit a threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Makes a status of 400 or above a failure, so that an error page is not returned as the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return fail("Could not fetch " + url + ": " + (*error ? error : curl_easy_strerror(code)));
  return std::move(sink.body);
}

// Covers both ways the JSON library stores a whole number; -1, 2.5 and 2.0 are refused.
bool whole(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

class Updater final : public platform::Plugin {
 public:
  std::string name() const override { return "updater"; }

  // Settings of the wrong type are passed over without a failure; with no endpoint left, a check
  // is rejected with a message. Jobs read both fields without the lock, so this must end before
  // the first command.
  Result<void> initialize(platform::App&, const json& settings) override {
    if (auto e = settings.find("endpoints"); e != settings.end() && e->is_array())
      for (const auto& url : *e)
        if (url.is_string()) endpoints_.push_back(url.get<std::string>());
    if (auto key = settings.find("pubkey"); key != settings.end() && key->is_string()) pubkey_ = key->get<std::string>();
    return {};
  }

  bool handle(std::string_view command, platform::Call& call) override {
    if (command == "check") return spawn(call, &Updater::check), true;
    if (command == "download") return spawn(call, &Updater::download_only), true;
    if (command == "download_and_install") return spawn(call, &Updater::download_and_install), true;
    if (command == "install") {
      auto rid = resource(call);
      std::lock_guard lock(mutex_);
      if (!rid || !verified_.contains(*rid))
        return call.reply.reject_message("No verified update has been downloaded"), true;
      return call.reply.reject_message("Installing updates is not supported on this system"), true;
    }
    return false;
  }

 private:
  // The fetches block, so they run on the blocking pool, not on the workers
  // that carry every other call.
  void spawn(const platform::Call& call, void (Updater::*step)(const platform::Call&)) {
    // The job keeps its own copy of the call, since it may run after `handle` has returned. `this`
    // is a bare pointer, so the plug-in must outlive its jobs.
    Runtime::instance().spawn_blocking([this, call, step] { (this->*step)(call); });
  }

  // Milliseconds for one whole transfer. A missing, negative or fractional value gives the
  // default; 0 turns libcurl's limit off.
  static long timeout_of(const platform::Call& call) {
    const auto& args = call.payload.value;
    if (auto t = args.find("timeout"); t != args.end() && whole(*t))
      return static_cast<long>(t->get<std::uint64_t>());
    return static_cast<long>(kDefaultTimeoutMs);
  }

  static std::optional<std::uint64_t> resource(const platform::Call& call) {
    const auto& args = call.payload.value;
    if (auto r = args.find("rid"); r != args.end() && whole(*r))
      return r->get<std::uint64_t>();
    return std::nullopt;
  }

  // Tries the endpoints in order, but only a failed fetch moves on to the next: the first
  // description received decides the answer, be it an error, "null" for nothing newer, or a
  // release. When every fetch fails, the last error is reported.
  void check(const platform::Call& call) {
    const std::string current = call.app->context().version;
    std::string last_error = "The updater has no endpoint";
    for (const auto& endpoint : endpoints_) {
      auto body = fetch(endpoint, timeout_of(call), kMaxDescription);
      if (!body) {
        last_error = body.error();
        continue;
      }
      auto release = parse_release(*body, platform_key());
      if (!release) return call.reply.reject_message(release.error());
      auto newer = is_newer(release->version, current);
      if (!newer) return call.reply.reject_message(newer.error());
      if (!*newer) return call.reply.resolve("null");
      std::uint64_t rid;
      {
        std::lock_guard lock(mutex_);
        rid = next_rid_++;
        // Stores a copy, which must happen before the reply below moves the description out of
        // `release`.
        releases_.emplace(rid, *release);
      }
      call.reply.resolve(corvantis::json::to_text({{"rid", rid},
                               {"currentVersion", current},
                               {"version", release->version},
                               {"date", release->pub_date},
                               {"body", release->notes},
                               {"rawJson", std::move(release->description)}}));
      return;
    }
    call.reply.reject_message(last_error);
  }

  void download_only(const platform::Call& call) { download(call, false); }
  void download_and_install(const platform::Call& call) { download(call, true); }

  void download(const platform::Call& call, bool install) {
    auto rid = resource(call);
    std::optional<UpdateRelease> release;
    {
      // The release is copied out so that the lock is free again before the long transfer.
      std::lock_guard lock(mutex_);
      if (rid)
        if (auto it = releases_.find(*rid); it != releases_.end()) release = it->second;
    }
    if (!release) return call.reply.reject_message("No update is known under that id");
    std::shared_ptr<Channel> events;
    const auto& args = call.payload.value;
    if (auto e = args.find("onEvent"); e != args.end() && e->is_string())
      if (auto id = platform::parse_channel_reference(e->get<std::string>())) events = call.app->channel(call, *id);
    auto send = [&](const json& event) {
      if (events) events->send(corvantis::json::to_text(event));
    };
    send({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
    // Each event carries the size of one chunk, not a running total: two chunks of 16384 bytes
    // report 16384 twice. Without a channel, `send` does nothing.
    auto package = fetch(release->url, timeout_of(call), kMaxPackage, [&](std::size_t n) {
      send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    });
    if (!package) return call.reply.reject_message(package.error());
    // Nothing unverified is kept, let alone run.
    auto verified = verify_minisign(*package, release->signature, pubkey_);
    if (!verified) return call.reply.reject_message(verified.error());
    send({{"event", "Finished"}});
    // Gives up this job's hold on the channel before the reply goes out; `send` does nothing from
    // here on.
    events.reset();
    {
      std::lock_guard lock(mutex_);
      verified_.insert(*rid);
    }
    if (install) return call.reply.reject_message("Installing updates is not supported on this system");
    call.reply.resolve("null");
  }

  std::vector<std::string> endpoints_;
  std::string pubkey_;
  // Guards next_rid_, releases_ and verified_.
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, UpdateRelease> releases_;
  // Installing is not supported here, so a verified package is not kept in
  // memory (it may be large); only the fact that it verified.
  std::set<std::uint64_t> verified_;
};

}  // namespace

std::unique_ptr<platform::Plugin> updater_plugin() { return std::make_unique<Updater>(); }

}  // namespace corvantis::app
