// The HTTP records' readers and writers: the request in, the response, its timings and chunks out.
#include <array>
#include <nlohmann/json.hpp>

#include "http_exec/http_exec.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvantis::http_exec {

namespace {

Result<void> read_headers(json::Reader& in, HttpRequest& request) {
  auto list = read_header_list(in);
  if (!list) return std::move(list).failure();
  request.headers = std::move(*list);
  return {};
}

const std::array<json::Field<HttpHeader>, 2> kHeaderFields{{
    {"name", json::member<&HttpHeader::name>, true},
    {"value", json::member<&HttpHeader::value>, true},
}};
const json::RecordSpec<HttpHeader> kHeaderSpec{"HttpHeader", kHeaderFields, true};

const std::array<json::Field<HttpRequest>, 7> kRequestFields{{
    {"method", json::member<&HttpRequest::method>, true},
    {"url", json::member<&HttpRequest::url>, true},
    {"headers", read_headers, false},
    {"bodyBase64", json::member<&HttpRequest::body_base64>, false},
    {"timeoutMs", json::member<&HttpRequest::timeout_ms>, false},
    {"disableRedirects", json::member<&HttpRequest::disable_redirects>, false},
    {"skipTlsVerification", json::member<&HttpRequest::skip_tls_verification>, false},
}};
const json::RecordSpec<HttpRequest> kRequestSpec{"HttpRequest", kRequestFields, true};

void write_header(json::TextWriter& out, const HttpHeader& header) {
  out.begin_object().key("name").string(header.name).key("value").string(header.value).end_object();
}

}  // namespace

Result<HttpHeader> read_header(json::Reader& in) { return json::read_record(in, kHeaderSpec); }

Result<std::vector<HttpHeader>> read_header_list(json::Reader& in) { return json::read_list(in, read_header); }

Result<HttpRequest> read_http_request(json::Reader& in) { return json::read_record(in, kRequestSpec); }

Result<HttpRequest> read_http_request_flattened(std::vector<std::pair<std::string, json::Content>>& members) {
  return json::read_record_flattened(members, kRequestSpec);
}

void write_header_list(json::TextWriter& out, const std::vector<HttpHeader>& headers) {
  out.begin_array();
  for (const auto& header : headers) write_header(out, header);
  out.end_array();
}

void write_timings(json::TextWriter& out, const HttpTimings& timings) {
  out.begin_object()
      .key("waitMs")
      .number(timings.wait_ms)
      .key("downloadMs")
      .number(timings.download_ms)
      .key("totalMs")
      .number(timings.total_ms)
      .key("protocol")
      .string(timings.protocol)
      .key("coarse")
      .boolean(timings.coarse)
      .end_object();
}

namespace {

// The text form with `body` as the base64 body; `body_at`, when given, is
// told where the body's text begins.
std::string response_text(const HttpResponse& response, std::string_view body, std::size_t* body_at) {
  json::TextWriter out;
  // The body dominates a large reply; one allocation up front.
  out.reserve(body.size() + 256 + response.headers.size() * 64);
  out.begin_object()
      .key("statusCode")
      .number(std::uint64_t{response.status_code})
      .key("status")
      .string(response.status)
      .key("headers");
  write_header_list(out, response.headers);
  out.key("bodyBase64");
  if (body_at) *body_at = out.text().size() + 1;  // after the opening quote
  out.base64_string(body)
      .key("durationMs")
      .number(response.duration_ms)
      .key("truncated")
      .boolean(response.truncated)
      .key("timings");
  write_timings(out, response.timings);
  if (response.stream_stopped) out.key("streamStopped").boolean(*response.stream_stopped);
  out.end_object();
  return out.take();
}

}  // namespace

std::string to_json_text(const HttpResponse& response) { return response_text(response, response.body_base64, nullptr); }

TextPieces to_json_text_pieces(HttpResponse&& response) {
  std::size_t body_at = 0;
  std::string around = response_text(response, {}, &body_at);
  return {around.substr(0, body_at), std::move(response.body_base64), around.substr(body_at)};
}

std::string to_json_text(const HttpStreamChunk& chunk) {
  json::TextWriter out;
  out.reserve(chunk.body_base64.size() + 40);
  out.begin_object().key("bodyBase64").base64_string(chunk.body_base64).key("atMs").number(chunk.at_ms).end_object();
  return out.take();
}

std::string to_json_text(const HttpTimings& timings) {
  json::TextWriter out;
  write_timings(out, timings);
  return out.take();
}

nlohmann::json to_json_value(const HttpHeader& header) {
  return nlohmann::json::object({{"name", header.name}, {"value", header.value}});
}

nlohmann::json to_json_value(const std::vector<HttpHeader>& headers) {
  auto list = nlohmann::json::array();
  for (const auto& header : headers) list.push_back(to_json_value(header));
  return list;
}

nlohmann::json to_json_value(const HttpTimings& timings) {
  nlohmann::json value = nlohmann::json::object();
  value["waitMs"] = timings.wait_ms;
  value["downloadMs"] = timings.download_ms;
  value["totalMs"] = timings.total_ms;
  value["protocol"] = timings.protocol;
  value["coarse"] = timings.coarse;
  return value;
}

nlohmann::json to_json_value(const HttpResponse& response) {
  nlohmann::json value = nlohmann::json::object();
  value["statusCode"] = std::uint64_t{response.status_code};
  value["status"] = response.status;
  value["headers"] = to_json_value(response.headers);
  value["bodyBase64"] = response.body_base64;
  value["durationMs"] = response.duration_ms;
  value["truncated"] = response.truncated;
  value["timings"] = to_json_value(response.timings);
  if (response.stream_stopped) value["streamStopped"] = *response.stream_stopped;
  return value;
}

nlohmann::json to_json_value(const HttpStreamChunk& chunk) {
  nlohmann::json value = nlohmann::json::object();
  value["bodyBase64"] = chunk.body_base64;
  value["atMs"] = chunk.at_ms;
  return value;
}

}  // namespace corvantis::http_exec
