// Request preparation: the method, URL, body and headers a call may send,
// checked once before the first hop.
#include "http_exec/detail.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace corvantis::http_exec::detail {

namespace {

bool is_tchar(unsigned char c) {
  if (text::ascii::is_alnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// A value may hold tab and anything from space up, except DEL: never CR/LF.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  });
}

}  // namespace

Result<Prepared> prepare(HttpRequest& request) {
  Prepared out;
  std::string method = text::to_upper(text::trim(request.method));
  if (!is_token(method)) return fail(unsupported_method(request.method));
  out.method = std::move(method);

  auto parsed = url::parse(text::trim(request.url));
  if (!parsed) return fail(invalid_url(parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") return fail(unsupported_scheme(parsed->scheme));
  out.url = std::move(*parsed);

  out.timeout_ms = request.timeout_ms > 0 ? request.timeout_ms : kDefaultTimeoutMs;
  out.follow_redirects = !request.disable_redirects;
  out.verify_tls = !request.skip_tls_verification;

  auto body = text::base64_decode(request.body_base64);
  if (!body) return fail(invalid_body());
  out.body = std::move(*body);

  bool has_agent = false;
  for (auto& header : request.headers) {
    if (ascii::iequals(header.name, "user-agent")) has_agent = true;
    std::string_view name = text::trim(header.name);
    if (name.empty()) continue;
    // Nothing that could split or smuggle a header line reaches the wire.
    if (!is_token(name) || !is_header_value(header.value))
      return fail(describe_error({ClientFailure::Kind::builder, false, false, std::nullopt}));
    out.headers.push_back({std::string(name), std::move(header.value)});
  }
  if (!has_agent) out.headers.push_back({"User-Agent", std::string(kUserAgent)});
  return out;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return ascii::iequals(h.name, name); });
}

void remove_headers(std::vector<HttpHeader>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii::iequals(h.name, n); });
  });
}

}  // namespace corvantis::http_exec::detail
