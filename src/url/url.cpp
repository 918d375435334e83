/*
 * Names the special schemes with their default ports and turns a Url back into text. href() joins
 * the stored components as they are, without encoding them again, so they must already be in
 * serialised form. origin() runs parse() on the path of a blob URL and otherwise builds on scheme,
 * host and port.
 */
#include "url/url.h"

#include "url/detail.h"

namespace corvantis::url {

namespace detail {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace detail

bool Url::special() const { return detail::is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out;
  out.reserve(scheme.size() + username.size() + password.size() + (host ? host->size() : 0) + path.size() +
              (query ? query->size() : 0) + (fragment ? fragment->size() : 0) + 16);
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    // A password alone is written too: "p" without a username gives ":p@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without "/." the empty first segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL belongs to the origin of the URL it wraps, when that is a web one.
    auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!special() || scheme == "file") return "null";
  std::string out = scheme;
  out += "://";
  if (host) out += *host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

}  // namespace corvantis::url
