// The HTTP side of the local model client: base URL rule, one libcurl
// exchange per request, and the reading of answers.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "http_exec/http_exec.h"
#include "json/writer.h"
#include "local_model/detail.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvantis::local_model {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kOffMachine = "Local models must run on this computer (localhost or 127.0.0.1).";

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

// GET (no body) or POST of a JSON body to `url`, read whole.
Result<Answer> exchange(const std::string& url, const std::string* body, const detail::ClientSettings& settings) {
  install_crypto_provider();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("Could not create the HTTP client: " + std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  char error_text[CURL_ERROR_SIZE] = {};
  Reading reading;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy.get(), name, value);
  };
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_ERRORBUFFER, error_text);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 0L);
  // The answer stays on this computer: no proxy from the environment, ever.
  option(CURLOPT_PROXY, "");
  option(CURLOPT_NOPROXY, "*");
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  option(CURLOPT_WRITEFUNCTION, &keep_body);
  option(CURLOPT_WRITEDATA, &reading);
  // Compressed answers are decoded, though none is asked for: the blank
  // Accept-Encoding line keeps libcurl from sending one.
  option(CURLOPT_ACCEPT_ENCODING, "");
  std::vector<const char*> lines = {"Accept-Encoding:"};
  if (body) lines.insert(lines.end(), {"Content-Type: application/json", "Expect:"});
  for (const char* line : lines) {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (!next) return fail("Could not create the HTTP client: " + std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    headers.release();
    headers.reset(next);
  }
  option(CURLOPT_HTTPHEADER, headers.get());
  if (body) {
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    option(CURLOPT_POSTFIELDS, body->data());
  } else {
    option(CURLOPT_HTTPGET, 1L);
  }
  if (set != CURLE_OK) return fail("Could not create the HTTP client: " + std::string(curl_easy_strerror(set)));

  CURLcode done = curl_easy_perform(easy.get());
  if (reading.too_large) return fail("The local model's answer is too large.");
  if (done != CURLE_OK) return fail(describe(easy.get(), done, error_text, url.starts_with("https:")));
  Answer answer;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(reading.body);
  return answer;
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
void run_detached(std::function<Result<T>()> work, std::function<void(Result<T>)> done) {
  auto finish = std::make_shared<std::function<void(Result<T>)>>(std::move(done));
  try {
    std::thread([work = std::move(work), finish] {
      Result<T> result = fail("Internal error");
      try {
        result = work();
      } catch (const std::exception& error) {
        result = fail(std::string("Internal error: ") + error.what());
      }
      (*finish)(std::move(result));
    }).detach();
  } catch (const std::exception& error) {
    (*finish)(fail(std::string("Internal error: ") + error.what()));
  }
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
  auto base = local_base_url(base_url);
  if (!base) return base.failure();
  auto answer = exchange(endpoint(*base, "models"), nullptr, settings);
  if (!answer) return answer.failure();
  auto value = read_json(*answer);
  if (!value) return value.failure();
  std::vector<std::string> ids;
  if (auto data = value->find("data"); value->is_object() && data != value->end() && data->is_array())
    for (const auto& model : *data)
      if (auto id = model.find("id"); model.is_object() && id != model.end() && id->is_string())
        ids.push_back(id->get<std::string>());
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<LocalModelAnswer> chat(const LocalModelChat& request, const ClientSettings& settings) {
  auto base = local_base_url(request.base_url);
  if (!base) return base.failure();
  std::string model(text::trim(request.model));
  if (model.empty()) return fail("Pick a local model first.");

  Json messages = Json::array();
  if (!text::trim(request.system).empty()) messages.push_back(Json::object({{"content", request.system}, {"role", "system"}}));
  messages.push_back(Json::object({{"content", request.prompt}, {"role", "user"}}));

  const std::string url = endpoint(*base, "chat/completions");
  auto formats = response_formats(request.json, request.json_schema);
  std::optional<Json> value;
  for (std::size_t attempt = 0; attempt < formats.size(); ++attempt) {
    Json body = Json::object({{"messages", messages}, {"model", model}, {"stream", false}, {"temperature", 0.2}});
    if (formats[attempt]) body["response_format"] = *formats[attempt];
    std::string text = json::to_text(body);
    auto answer = exchange(url, &text, settings);
    if (!answer) return answer.failure();
    auto read = read_json(*answer);
    if (read) {
      value = std::move(*read);
      break;
    }
    if (attempt + 1 == formats.size() || !refused_response_format(read.error())) return read.failure();
  }

  const Json* content = at_pointer(*value, {"choices", "0", "message", "content"});
  if (!content || !content->is_string()) return fail("The local model's answer has no message.");
  LocalModelAnswer out;
  out.text = content->get<std::string>();
  const Json* answered_model = at_pointer(*value, {"model"});
  out.model = answered_model && answered_model->is_string() ? answered_model->get<std::string>() : model;
  return out;
}

}  // namespace detail

void local_model_list(std::string base_url, std::function<void(Result<std::vector<std::string>>)> done) {
  run_detached<std::vector<std::string>>(
      [base_url = std::move(base_url)] { return detail::list_models(base_url, {}); }, std::move(done));
}

void local_model_chat(LocalModelChat request, std::function<void(Result<LocalModelAnswer>)> done) {
  run_detached<LocalModelAnswer>([request = std::move(request)] { return detail::chat(request, {}); },
                                 std::move(done));
}

}  // namespace corvantis::local_model
