// The HTTP side of the local model client: base URL rule, one libcurl
// exchange per request, and the reading of answers.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "http_exec/http_exec.h"
#include "json/reader.h"
#include "json/writer.h"
#include "local_model/detail.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvantis::local_model {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kOffMachine = "Local models must run on this computer (localhost or 127.0.0.1).";

// An answer body longer than this is refused (and not read further).
constexpr std::size_t kAnswerCap = 262144;

bool is_this_computer(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (text::ascii::iequals(host, "localhost")) return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// "404 Not Found"; a code without a standard phrase says so.
std::string status_line(long status) {
  auto code = static_cast<std::uint16_t>(status);
  std::string text = http_exec::status_text(code);
  if (text == std::to_string(code)) text += " <unknown status code>";
  return text;
}

// The member at a JSON pointer given as its tokens, or nullptr.
const Json* at_pointer(const Json& value, std::initializer_list<std::string_view> tokens) {
  const Json* at = &value;
  for (std::string_view token : tokens) {
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An index is decimal digits without leading zeros.
      if (token.empty() || (token.size() > 1 && token[0] == '0') ||
          !std::all_of(token.begin(), token.end(), [](char c) { return text::ascii::is_digit(c); }))
        return nullptr;
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// One complete answer: its status and body (at most kAnswerCap bytes).
struct Answer {
  long status = 0;
  std::string body;
};

struct Reading {
  std::string body;
  bool too_large = false;
};

size_t keep_body(char* data, size_t size, size_t count, void* self) {
  auto* reading = static_cast<Reading*>(self);
  size_t length = size * count;
  if (length > kAnswerCap - reading->body.size()) {
    reading->too_large = true;
    return 0;  // stop reading at once
  }
  reading->body.append(data, length);
  return length;
}

std::string describe(CURL* easy, CURLcode code, const char* error_text, bool https) {
  curl_off_t connected = 0;
  curl_easy_getinfo(easy, https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
  bool connect_failure = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                         code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
                         connected == 0;
  if (connect_failure) return "Could not reach the local model. Is Ollama or LM Studio running?";
  if (code == CURLE_OPERATION_TIMEDOUT) return "The local model took too long to answer.";
  return *error_text ? error_text : curl_easy_strerror(code);
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One exchange: a GET (no body) or a POST of a JSON body, read whole.
struct Exchange {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::string url;
  std::optional<std::string> body;  // libcurl reads it from here while it sends
  char error_text[CURL_ERROR_SIZE] = {};
  Reading reading;
  std::function<void(Result<Answer>)> done;
};

Result<std::unique_ptr<Exchange>> prepare_exchange(std::string url, std::optional<std::string> body,
                                                   const detail::ClientSettings& settings) {
  install_crypto_provider();
  auto exchange = std::make_unique<Exchange>();
  exchange->url = std::move(url);
  exchange->body = std::move(body);
  exchange->easy.reset(curl_easy_init());
  CURL* easy = exchange->easy.get();
  if (!easy) return fail("Could not create the HTTP client: " + std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, name, value);
  };
  option(CURLOPT_URL, exchange->url.c_str());
  option(CURLOPT_ERRORBUFFER, exchange->error_text);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 0L);
  // The answer stays on this computer: no proxy from the environment, ever.
  option(CURLOPT_PROXY, "");
  option(CURLOPT_NOPROXY, "*");
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  option(CURLOPT_WRITEFUNCTION, &keep_body);
  option(CURLOPT_WRITEDATA, &exchange->reading);
  // Compressed answers are decoded, though none is asked for: the blank
  // Accept-Encoding line keeps libcurl from sending one.
  option(CURLOPT_ACCEPT_ENCODING, "");
  std::vector<const char*> lines = {"Accept-Encoding:"};
  if (exchange->body) lines.insert(lines.end(), {"Content-Type: application/json", "Expect:"});
  for (const char* line : lines) {
    curl_slist* next = curl_slist_append(exchange->headers.get(), line);
    if (!next) return fail("Could not create the HTTP client: " + std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    exchange->headers.release();
    exchange->headers.reset(next);
  }
  option(CURLOPT_HTTPHEADER, exchange->headers.get());
  if (exchange->body) {
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange->body->size()));
    option(CURLOPT_POSTFIELDS, exchange->body->data());
  } else {
    option(CURLOPT_HTTPGET, 1L);
  }
  if (set != CURLE_OK) return fail("Could not create the HTTP client: " + std::string(curl_easy_strerror(set)));
  return exchange;
}

Result<Answer> exchange_result(Exchange& exchange, CURLcode done) {
  CURL* easy = exchange.easy.get();
  if (exchange.reading.too_large) return fail("The local model's answer is too large.");
  if (done != CURLE_OK) return fail(describe(easy, done, exchange.error_text, exchange.url.starts_with("https:")));
  Answer answer;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(exchange.reading.body);
  return answer;
}

std::string internal_error(const std::exception& error) { return std::string("Internal error: ") + error.what(); }

// Every call of the client runs on one thread of its own, and its exchanges on
// one libcurl multi handle there: a call holds no thread while the model
// thinks, however many are under way.
class Exchanges {
 public:
  static Exchanges& instance() {
    // Leaked: calls still under way at exit are answered from its thread.
    static Exchanges* exchanges = new Exchanges;
    return *exchanges;
  }

  // Runs `job` on the client's thread; false (and `job` is dropped) when that
  // thread cannot be started.
  Result<void> post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!multi_) return fail("Internal error: " + std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::exception& error) {
        return fail(internal_error(error));
      }
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    curl_multi_wakeup(multi_);
    return {};
  }

  // On the client's thread only.
  void add(std::unique_ptr<Exchange> exchange) {
    CURL* easy = exchange->easy.get();
    if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
      finish(std::move(exchange), fail("Could not create the HTTP client: " + std::string(curl_multi_strerror(code))));
      return;
    }
    running_.emplace(easy, std::move(exchange));
  }

 private:
  Exchanges() : multi_(curl_multi_init()) {}

  static void finish(std::unique_ptr<Exchange> exchange, Result<Answer> result) {
    auto done = std::move(exchange->done);
    exchange.reset();
    done(std::move(result));
  }

  void run() {
    for (;;) {
      // A job or an answer that cannot get its memory fails alone.
      try {
        std::vector<std::function<void()>> jobs;
        {
          std::lock_guard lock(mutex_);
          jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
          if (message->msg != CURLMSG_DONE) continue;
          auto node = running_.extract(message->easy_handle);
          curl_multi_remove_handle(multi_, message->easy_handle);
          if (node.empty()) continue;
          Result<Answer> result = exchange_result(*node.mapped(), message->data.result);
          finish(std::move(node.mapped()), std::move(result));
        }
      } catch (const std::bad_alloc&) {
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  std::vector<std::function<void()>> jobs_;
  CURLM* multi_;
  std::unordered_map<CURL*, std::unique_ptr<Exchange>> running_;
};

// Sends on the client's thread; `done` is called there once.
void exchange(std::string url, std::optional<std::string> body, const detail::ClientSettings& settings,
              std::function<void(Result<Answer>)> done) {
  auto prepared = prepare_exchange(std::move(url), std::move(body), settings);
  if (!prepared) return done(prepared.failure());
  (*prepared)->done = std::move(done);
  Exchanges::instance().add(std::move(*prepared));
}

Result<Json> read_json(const Answer& answer) {
  auto value = json::parse_value(answer.body);
  if (!value) return fail("The local model answered " + status_line(answer.status) + " with something that is not JSON.");
  if (answer.status >= 200 && answer.status <= 299) return std::move(*value);
  const Json* found = at_pointer(*value, {"error", "message"});
  if (!found) found = at_pointer(*value, {"error"});
  std::string reason = found && found->is_string() ? found->get<std::string>() : "request failed";
  return fail("The local model answered " + status_line(answer.status) + ": " + reason);
}

// The response formats to try, in order; nullopt asks for none.
std::vector<std::optional<Json>> response_formats(bool as_json, std::string_view schema_text) {
  if (!as_json) return {std::nullopt};
  std::vector<std::optional<Json>> formats;
  formats.emplace_back(Json::object({{"type", "json_object"}}));
  if (auto schema = json::parse_value(schema_text); schema && schema->is_object())
    formats.emplace_back(Json::object(
        {{"type", "json_schema"}, {"json_schema", Json::object({{"name", "answer"}, {"schema", *schema}})}}));
  formats.emplace_back(std::nullopt);
  return formats;
}

// The needles are ASCII, and no character outside ASCII lower-cases into one
// of their letters, so ASCII lower-casing decides as Unicode's would.
bool refused_response_format(std::string_view message) {
  std::string lower = text::ascii::to_lower(message);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  return (has(" 400") || has(" 422")) && (has("response_format") || has("json_schema") || has("json_object"));
}

template <class T>
using Done = std::function<void(Result<T>)>;

void list_on_loop(std::string_view base_url, const detail::ClientSettings& settings, Done<std::vector<std::string>> done) {
  auto base = local_base_url(base_url);
  if (!base) return done(base.failure());
  exchange(endpoint(*base, "models"), std::nullopt, settings, [done = std::move(done)](Result<Answer> answer) {
    if (!answer) return done(answer.failure());
    auto value = read_json(*answer);
    if (!value) return done(value.failure());
    std::vector<std::string> ids;
    if (auto data = value->find("data"); value->is_object() && data != value->end() && data->is_array())
      for (const auto& model : *data)
        if (auto id = model.find("id"); model.is_object() && id != model.end() && id->is_string())
          ids.push_back(id->get<std::string>());
    std::sort(ids.begin(), ids.end());
    done(std::move(ids));
  });
}

// A chat under way: its request, and the response formats still to try.
struct Chat {
  std::string url;
  std::string model;
  Json messages;
  std::vector<std::optional<Json>> formats;
  detail::ClientSettings settings;
  Done<LocalModelAnswer> done;
};

void attempt(std::shared_ptr<Chat> chat, std::size_t index) {
  Json body = Json::object({{"messages", chat->messages}, {"model", chat->model}, {"stream", false}, {"temperature", 0.2}});
  if (chat->formats[index]) body["response_format"] = *chat->formats[index];
  exchange(chat->url, json::to_text(body), chat->settings, [chat, index](Result<Answer> answer) {
    if (!answer) return chat->done(answer.failure());
    auto value = read_json(*answer);
    if (!value) {
      if (index + 1 == chat->formats.size() || !refused_response_format(value.error())) return chat->done(value.failure());
      return attempt(chat, index + 1);
    }
    const Json* content = at_pointer(*value, {"choices", "0", "message", "content"});
    if (!content || !content->is_string()) return chat->done(fail("The local model's answer has no message."));
    LocalModelAnswer out;
    out.text = content->get<std::string>();
    const Json* answered_model = at_pointer(*value, {"model"});
    out.model = answered_model && answered_model->is_string() ? answered_model->get<std::string>() : chat->model;
    chat->done(std::move(out));
  });
}

void chat_on_loop(const LocalModelChat& request, const detail::ClientSettings& settings, Done<LocalModelAnswer> done) {
  auto base = local_base_url(request.base_url);
  if (!base) return done(base.failure());
  std::string model(text::trim(request.model));
  if (model.empty()) return done(fail("Pick a local model first."));
  auto chat = std::make_shared<Chat>();
  chat->url = endpoint(*base, "chat/completions");
  chat->model = std::move(model);
  chat->messages = Json::array();
  if (!text::trim(request.system).empty())
    chat->messages.push_back(Json::object({{"content", request.system}, {"role", "system"}}));
  chat->messages.push_back(Json::object({{"content", request.prompt}, {"role", "user"}}));
  chat->formats = response_formats(request.json, request.json_schema);
  chat->settings = settings;
  chat->done = std::move(done);
  attempt(std::move(chat), 0);
}

// Runs `work` on the client's thread; `done` is called once, there, or on
// this thread when the client cannot start.
template <class T, class Work>
void on_loop(Work work, Done<T> done) {
  auto once = std::make_shared<Done<T>>(std::move(done));
  auto answer = [once](Result<T> result) {
    if (auto first = std::exchange(*once, nullptr)) first(std::move(result));
  };
  Result<void> posted = fail("Internal error");
  try {
    posted = Exchanges::instance().post([work = std::move(work), answer]() mutable {
      try {
        work(Done<T>(answer));
      } catch (const std::exception& error) {
        answer(fail(internal_error(error)));
      }
    });
  } catch (const std::exception& error) {
    posted = fail(internal_error(error));
  }
  if (!posted) answer(posted.failure());
}

// Waits on this thread for what `work` answers on the client's.
template <class T, class Work>
Result<T> wait_for(Work work) {
  std::promise<Result<T>> answered;
  on_loop<T>(std::move(work), Done<T>([&](Result<T> result) { answered.set_value(std::move(result)); }));
  return answered.get_future().get();
}

}  // namespace

Result<url::Url> local_base_url(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail("Invalid local model URL: " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail("The local model URL must start with http:// or https://");
  if (!is_this_computer(parsed->host.value_or(""))) return fail(std::string(kOffMachine));
  return std::move(*parsed);
}

std::string endpoint(const url::Url& base, std::string_view path) {
  std::string out = base.href();
  while (out.ends_with('/')) out.pop_back();
  out += '/';
  out += path;
  return out;
}

namespace detail {

Result<std::vector<std::string>> list_models(std::string_view base_url, const ClientSettings& settings) {
  return wait_for<std::vector<std::string>>(
      [base_url = std::string(base_url), settings](auto done) { list_on_loop(base_url, settings, std::move(done)); });
}

Result<LocalModelAnswer> chat(const LocalModelChat& request, const ClientSettings& settings) {
  return wait_for<LocalModelAnswer>(
      [request, settings](auto done) { chat_on_loop(request, settings, std::move(done)); });
}

}  // namespace detail

void local_model_list(std::string base_url, std::function<void(Result<std::vector<std::string>>)> done) {
  on_loop<std::vector<std::string>>(
      [base_url = std::move(base_url)](auto answer) { list_on_loop(base_url, {}, std::move(answer)); }, std::move(done));
}

void local_model_chat(LocalModelChat request, std::function<void(Result<LocalModelAnswer>)> done) {
  on_loop<LocalModelAnswer>([request = std::move(request)](auto answer) { chat_on_loop(request, {}, std::move(answer)); },
                            std::move(done));
}

}  // namespace corvantis::local_model
