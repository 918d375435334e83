// Reading the callback URL and the browser's request line.
#include "json/writer.h"
#include "oauth2_loopback/detail.h"
#include "text/ascii.h"
#include "text/unicode.h"
#include "url/url.h"

namespace corvantis::oauth2_loopback {

namespace detail {

namespace {

// The one message for each refusal in parse_loopback, whichever part of the URL was wrong.
constexpr std::string_view kNotLoopback =
    "The callback URL must be a loopback address with a port, e.g. http://127.0.0.1:8765/callback.";

// Takes plain decimal digits from 1 to 65535 and nothing else: no sign, no space, no empty text.
// Leading zeros pass, so "08765" gives 8765.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!text::ascii::is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never exceeds 65535 * 10 + 9 = 655359 and cannot
    // overflow 32 bits, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  // Binding port 0 would get a port the system picks, not the one the browser is sent back to.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The pieces of `line` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
  // The pieces are views into `line`, so they are valid only while its text lives.
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    // Stepping by code point lets white space of several bytes split too; an invalid byte counts
    // as part of a piece.
    auto step = text::decode_utf8(line.substr(i));
    bool blank = step.valid && text::is_white_space(step.cp);
    if (blank && start != std::string_view::npos) {
      pieces.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += step.length;
  }
  if (start != std::string_view::npos) pieces.push_back(line.substr(start));
  return pieces;
}

}  // namespace

Result<Loopback> parse_loopback(std::string_view callback_url) {
  constexpr std::string_view kScheme = "http://";
  if (!callback_url.starts_with(kScheme)) return fail(std::string(kNotLoopback));
  std::string_view rest = callback_url.substr(kScheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  // The path is compared with a request path that parse_request_target has cut at "?", so a query
  // kept here would never match.
  path = path.substr(0, path.find_first_of("?#"));

  Loopback out;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    // For "[::1]:8765" the search runs on "::1]:8765" and finds "]:" at 3, leaving "::1" as host
    // and "8765" as port.
    std::string_view inside = authority.substr(1);
    auto close = inside.find("]:");
    if (close == std::string_view::npos) return fail(std::string(kNotLoopback));
    out.host = std::string(inside.substr(0, close));
    port_text = inside.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return fail(std::string(kNotLoopback));
    out.host = text::ascii::to_lower(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
  }
  // listen_on chooses its addresses by comparing with these same spellings, so a new one here
  // needs a case there.
  if (out.host != "127.0.0.1" && out.host != "localhost" && out.host != "::1") return fail(std::string(kNotLoopback));
  auto port = port_number(port_text);
  if (!port) return fail(std::string(kNotLoopback));
  out.port = *port;
  out.path = std::string(path);
  return out;
}

namespace {

// Form decoding to bytes: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view text) {
  // Plus signs are replaced before the percent decoding, so an encoded plus survives: "a+b%2Bc"
  // becomes "a b+c".
  std::string spaced(text);
  for (auto& c : spaced)
    if (c == '+') c = ' ';
  return url::percent_decode(spaced);
}

}  // namespace

std::string percent_decode(std::string_view text) { return text::lossy_utf8(form_decode(text)); }

// "GET /callback?code=a HTTP/1.1" gives path "/callback" and query {code: a}. The version is not
// looked at; without a target, or with another method, the result is empty and the listener
// answers 404.
std::optional<RequestTarget> parse_request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto pieces = split_white_space(line);
  if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;

  std::string_view target = pieces[1];
  auto question = target.find('?');
  RequestTarget out;
  // Left undecoded, as is the path from parse_loopback, so the two are compared as written.
  out.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    out.query = parse_query(target.substr(question + 1));
    // Read from the raw query rather than from out.query, whose values went through lossy_utf8:
    // there, different invalid bytes could end up as equal text.
    out.state = state_in(target.substr(question + 1));
  }
  return out;
}

// "a=1&&b&a=2" gives {a: "2", b: ""}: empty pairs are skipped, and a name without "=" gets an
// empty value.
QueryParameters parse_query(std::string_view query) {
  QueryParameters out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    out.insert_or_assign(percent_decode(pair.substr(0, equals)), percent_decode(value));
  }
  return out;
}

// Empty when no "state" is there, but an empty string for "state" or "state=". The difference
// matters to Expected, which skips the comparison only when the authorization URL had none.
std::optional<std::string> state_in(std::string_view query) {
  std::optional<std::string> state;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto equals = pair.find('=');
    // The name is decoded before the comparison, so "st%61te=x" counts as a state as well.
    if (form_decode(pair.substr(0, equals)) != "state") continue;
    state = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
  }
  return state;
}

std::optional<std::string> state_of(std::string_view authorization_url) {
  // A browser keeps the fragment to itself, so a "state=" after "#" never reaches the provider and
  // must not be expected back.
  authorization_url = authorization_url.substr(0, authorization_url.find('#'));
  auto question = authorization_url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  return state_in(authorization_url.substr(question + 1));
}

// Refuses as soon as one field rules a page navigation out. A head without these fields still
// passes, since not every client sends them, unless it was cut off.
bool may_be_navigation(std::string_view request, bool cut_off) {
  bool navigation = false;
  // The head's fields, from the line after the request line to the blank one.
  std::size_t at = request.find('\n');
  while (at != std::string_view::npos) {
    std::size_t end = request.find('\n', at + 1);
    std::string_view line = request.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = text::ascii::trim_ows(line.substr(colon + 1));
      if (text::ascii::iequals(name, "Sec-Fetch-Mode")) {
        if (value != "navigate") return false;
        navigation = true;
      } else if (text::ascii::iequals(name, "Sec-Fetch-Dest") && value != "document") {
        return false;  // a frame's or an object's navigation
      } else if (text::ascii::iequals(name, "Sec-Purpose") || text::ascii::iequals(name, "Purpose")) {
        return false;  // a prefetch that a page asked for, which nobody sees
      }
    }
    at = end;
  }
  // In a cut-off head the deciding field may lie beyond the buffer, so it passes only if
  // "navigate" was already seen.
  return navigation || !cut_off;
}

}  // namespace detail

// The map is ordered, so the names come out sorted; without parameters the result is an empty
// object.
std::string to_json_text(const QueryParameters& parameters) {
  json::TextWriter out;
  out.begin_object();
  for (const auto& [name, value] : parameters) out.key(name).string(value);
  return out.end_object().take();
}

}  // namespace corvantis::oauth2_loopback
