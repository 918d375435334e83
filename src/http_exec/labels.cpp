// The module's words: every failure sentence a call can end with, the status
// phrases and the protocol labels.
#include <array>
#include <cerrno>
#include <cstdlib>

#include "http_exec/detail.h"
#include "text/unicode.h"

namespace corvantis::http_exec {

namespace {

struct Phrase {
  std::uint16_t code;
  std::string_view text;
};

// Kept as the product has always shown them, not as the current registry
// spells some of them.
constexpr std::array<Phrase, 62> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

std::string_view kind_phrase(detail::ClientFailure::Kind kind) {
  using detail::ClientFailure;
  switch (kind) {
    case ClientFailure::Kind::builder: return "builder error";
    case ClientFailure::Kind::request: return "error sending request";
    case ClientFailure::Kind::redirect: return "error following redirect";
    case ClientFailure::Kind::body: return "request or response body error";
    case ClientFailure::Kind::decode: return "error decoding response body";
    case ClientFailure::Kind::upgrade: return "error upgrading connection";
  }
  return "error sending request";
}

}  // namespace

std::string status_text(std::uint16_t code) {
  auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), code,
                             [](const Phrase& p, std::uint16_t c) { return p.code < c; });
  std::string text = std::to_string(code);
  if (it != kPhrases.end() && it->code == code) {
    text += ' ';
    text += it->text;
  }
  return text;
}

namespace detail {

std::string describe_error(const ClientFailure& failure) {
  if (failure.timeout) return "The request timed out";
  std::string description(kind_phrase(failure.kind));
  if (failure.url) description += " for url (" + *failure.url + ")";
  if (failure.connect) return "Could not connect: " + description;
  if (failure.kind == ClientFailure::Kind::redirect) return "Too many redirects: " + description;
  return description;
}

ClientFailure curl_failure(CURLcode code, long os_errno, bool connected, bool head_seen, std::string url) {
  ClientFailure failure;
  // A socket call the operating system gave up on as timed out counts as a
  // time-out too. The number is kept from the last failed socket call, so
  // only failures that come from one are asked.
  bool socket_failure = code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                        code == CURLE_SSL_CONNECT_ERROR;
  failure.timeout = code == CURLE_OPERATION_TIMEDOUT || (socket_failure && os_errno == ETIMEDOUT);
  if (head_seen) {
    failure.kind = ClientFailure::Kind::decode;
    return failure;
  }
  failure.kind = ClientFailure::Kind::request;
  failure.url = std::move(url);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      failure.connect = true;
      break;
    default:
      // Anything that went wrong before the connection (TLS included) was up.
      failure.connect = !connected;
  }
  return failure;
}

namespace {

// libcurl also ends a transfer as out of memory when a line of the head grows
// past its cap (100 KiB). A process that can still take more than that at once
// was not short of memory: the server sent a head libcurl does not accept.
bool memory_ran_short(bool connected, bool head_seen) {
  if (!connected || head_seen) return true;
  // Held in a volatile so that the compiler keeps the allocation.
  void* volatile probe = std::malloc(512 * 1024);
  std::free(probe);
  return probe == nullptr;
}

}  // namespace

std::string transfer_failure(CURLcode code, long os_errno, bool connected, bool head_seen, std::string url) {
  if (code == CURLE_OUT_OF_MEMORY && memory_ran_short(connected, head_seen)) return out_of_memory();
  return describe_error(curl_failure(code, os_errno, connected, head_seen, std::move(url)));
}

std::string protocol_label(long curl_http_version) {
  switch (curl_http_version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "HTTP/1.1";
  }
}

bool is_event_stream(const std::vector<HttpHeader>& headers) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [](const HttpHeader& h) { return ascii::iequals(h.name, "content-type"); });
  if (it == headers.end()) return false;
  const std::string& value = it->value;
  if (std::any_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b != '\t' && (b < 0x20 || b > 0x7e);
      }))
    return false;
  std::string_view rest = ascii::trim_ows(value);
  constexpr std::string_view kType = "text/event-stream";
  return rest.size() >= kType.size() && ascii::iequals(rest.substr(0, kType.size()), kType);
}

std::string unsupported_method(std::string_view method) { return "Unsupported HTTP method " + text::quoted(method); }

std::string invalid_url(std::string_view reason) { return "Invalid URL: " + std::string(reason); }

std::string unsupported_scheme(std::string_view scheme) {
  return "Only http and https URLs can be sent, not " + std::string(scheme) + ":";
}

std::string invalid_body() { return "The request body is not valid base64"; }

std::string client_not_created() {
  return "Could not create the HTTP client: " + describe_error({ClientFailure::Kind::builder, false, false, std::nullopt});
}

std::string timed_out() { return describe_error({ClientFailure::Kind::request, true, false, std::nullopt}); }

std::string cancelled() { return "The request was cancelled"; }

std::string internal_error() { return "Internal error"; }

std::string out_of_memory() { return "Internal error: no memory for the call"; }

std::string engine_not_started(std::string_view reason) {
  return "Internal error: the HTTP engine could not start: " + std::string(reason);
}

}  // namespace detail

}  // namespace corvantis::http_exec
