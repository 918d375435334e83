// The basic URL parser: one pass over the input, state by state as the URL
// Standard writes it, so that each branch can be checked against it.
#include <algorithm>
#include <cstddef>
#include <limits>

#include "text/ascii.h"
#include "url/detail.h"
#include "url/url.h"

namespace corvantis::url {

namespace {

using namespace detail;

// -1 lies outside the 0 to 255 that a byte can give, so a NUL in the input is not taken for its
// end.
constexpr int kEof = -1;

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

using text::ascii::iequals;
using text::ascii::is_alnum;
using text::ascii::is_alpha;
using text::ascii::is_digit;
using text::ascii::lower;

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The third byte must end the segment: "C:/x" and "C|" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Segments are compared still encoded, in either case, so "%2E" counts as a dot too.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The path is kept serialised: each segment behind its own "/".
std::string_view first_segment(std::string_view path) {
  // The result is a view into `path` and lives no longer than it. For "/C:/x" the next "/" is at
  // 3, so two bytes from index 1 give "C:".
  if (path.empty()) return {};
  auto end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Serves one run: the input and the base are borrowed and must outlive it, and run() moves the
// finished URL out. States gather a component in `buffer_` or append straight to `url_`, and
// `state_` says how the next byte is read.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  Result<Url> run();

 private:
  // Any index outside the input gives kEof, so states may look ahead freely. The cast keeps byte
  // 0xFF at 255 where a signed char would make it -1, the same as kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  bool remaining_starts_with(char c) const { return at(p_ + 1) == c; }
  // The pointer may stand at the end, where there is nothing left to view.
  std::string_view from_pointer() const {
    return p_ >= static_cast<std::ptrdiff_t>(in_.size()) ? std::string_view{} : in_.substr(p_);
  }
  // The scheme is set only here, which keeps `special_` in step with it; the handling of "\",
  // empty hosts and query encoding depends on that flag.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  // Needs a base. The states that call this are reached only after `base_` was found set.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  // Drops the last segment with its slash: "/a/b" becomes "/a", "/a" becomes empty, and empty
  // stays empty. A file path that is just "/C:" is kept, so ".." cannot climb above the drive.
  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && !path.empty() && path.find('/', 1) == std::string::npos &&
        is_normalized_windows_drive_letter(first_segment(path)))
      return;
    auto last = path.rfind('/');
    if (last != std::string::npos) path.erase(last);
  }
  // The index of the first byte from the pointer on that `stop` accepts (or
  // the end), so that runs of ordinary characters are taken in one step.
  template <class Stop>
  std::ptrdiff_t run_end(Stop stop) const {
    // `stop` sees every byte in order from the pointer, up to and including the one it accepts, so
    // it may keep state of its own. It is not called with kEof.
    std::ptrdiff_t q = p_;
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    while (q < n && !stop(static_cast<unsigned char>(in_[q]))) ++q;
    return q;
  }
  // Takes the run [pointer, end) into `out`, leaving the pointer on its last byte.
  void take_run(std::ptrdiff_t end, std::string& out, EncodeSet set) {
    // `end` must lie beyond the pointer, or the loop would come back to the same byte forever.
    // With the pointer at 4 and `end` at 9, bytes 4 to 8 are taken and the loop's own step leads
    // to 9.
    append_encoded(out, in_.substr(static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_)), set);
    p_ = end - 1;
  }

  // "?" and "#" open the query or the fragment wherever a path may end.
  bool open_query_or_fragment(int c) {
    // Replaces a query copied from the base. A bare "?" leaves the query present but empty, which
    // is not the same as absent.
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
      return true;
    }
    // The query is left alone, so a reference of just "#f" keeps the one copied from the base.
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
      return true;
    }
    return false;
  }
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Text of the component being read. A state leaves it empty for the next one, except where
  // FileHost hands a drive letter to Path.
  std::string buffer_;
  std::ptrdiff_t p_ = 0;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Set at the first ":" of the userinfo; from then on everything up to the last "@" belongs to
  // the password.
  bool password_token_seen_ = false;
};

// The loop steps the pointer after every state, so a state that wants its successor to see the
// same byte steps back first. This works at the end as well: stepping back from `n` gives the next
// state a turn with kEof.
Result<Url> Parser::run() {
  const auto n = static_cast<std::ptrdiff_t>(in_.size());
  for (p_ = 0;; ++p_) {
    const int c = at(p_);
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_ += lower(static_cast<char>(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(static_cast<char>(c));
        } else if (c == ':') {
          set_scheme(std::move(buffer_));
          // A moved-from string has no specified content, and the next states expect an empty
          // buffer.
          buffer_.clear();
          // Tested before the other branches because "file" is also a special scheme and would
          // otherwise be read as having an ordinary authority.
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special_ && base_ && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special_) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state_ = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path = true;
            state_ = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start again as a relative reference.
          buffer_.clear();
          state_ = State::NoScheme;
          // The loop's step turns -1 into 0, so the whole input is read again.
          p_ = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return fail(kNoBase);
        // Against an opaque base only a fragment resolves; even an empty reference fails, since
        // kEof is not "#".
        if (base_->opaque_path && c != '#') return fail(kOpaqueBase);
        if (base_->opaque_path) {
          set_scheme(base_->scheme);
          url_.path = base_->path;
          url_.opaque_path = true;
          url_.query = base_->query;
          // The pointer is not stepped back, so the "#" is used up here and Fragment starts behind
          // it.
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (base_->scheme != "file") {
          state_ = State::Relative;
          --p_;
        } else {
          state_ = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        // Must come before the test for "\", which reads `special_`.
        set_scheme(base_->scheme);
        if (c == '/' || (special_ && c == '\\')) {
          state_ = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          // An empty reference keeps the base's path and query. Anything but "?" or "#" drops the
          // query and the last segment: "c" against "/a/b?q" gives "/a/c".
          if (!open_query_or_fragment(c) && c != kEof) {
            url_.query.reset();
            shorten_path();
            state_ = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          // A single slash keeps the base's authority but not its path, which starts out empty
          // here.
          copy_authority_from_base();
          state_ = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/'))
          ++p_;
        else
          --p_;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // The earlier "@" turns out to belong to the userinfo. In "a@b@h" the second "@" finds
          // "b" in the buffer and makes it "%40b" before it joins the username.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (unsigned char ch : buffer_) {
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username, ch, kUserinfoSet);
          }
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty()) return fail(kEmptyHost);
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          const auto end = run_end([this](int ch) { return ch == '@' || ends_authority(ch); });
          buffer_.append(in_.substr(static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_)));
          p_ = end - 1;
        }
        break;

      case State::Host:
        // Inside brackets ":" is part of an IPv6 address, not the start of a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer_, !special_);
          if (!host) return std::move(host).failure();
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
        } else if (ends_authority(c)) {
          // PathStart has to see the delimiter again. Only special schemes insist on a host; for
          // others the empty buffer goes on to parse_host.
          --p_;
          if (special_ && buffer_.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer_, !special_);
          if (!host) return std::move(host).failure();
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          const auto end = run_end([this](int ch) {
            // The flag changes as the run is scanned: in "[::1]:80" the colons up to "]" are
            // passed over and the one behind it ends the run.
            if (ch == '[') inside_brackets_ = true;
            if (ch == ']') inside_brackets_ = false;
            return (ch == ':' && !inside_brackets_) || ends_authority(ch);
          });
          buffer_.append(in_.substr(static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_)));
          p_ = end - 1;
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the value never exceeds 655359 before it is refused
              // and cannot overflow, however many digits there are.
              if (port > 65535) return fail(kBadPort);
            }
            // A scheme without a default gives nullopt, which equals no number, so its port is
            // kept.
            if (default_port(url_.scheme) == port)
              url_.port.reset();
            else
              url_.port = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
        } else {
          return fail(kBadPort);
        }
        break;

      case State::File:
        set_scheme("file");
        url_.host.emplace();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (!open_query_or_fragment(c) && c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer()))
              shorten_path();
            else
              url_.path.clear();
            state_ = State::Path;
            --p_;
          }
        } else {
          state_ = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            auto drive = first_segment(base_->path);
            if (!starts_with_windows_drive_letter(from_pointer()) && is_normalized_windows_drive_letter(drive)) {
              url_.path += '/';
              url_.path += drive;
            }
          }
          state_ = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter is the first path segment; the
            // buffer carries it into the path state.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host.emplace();
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return std::move(host).failure();
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          // ":" is not split off, so "h:80" goes to parse_host whole.
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special_) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (!open_query_or_fragment(c) && c != kEof) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special_ && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path();
            // With no slash to follow, the path must still end in one: "/a/b/.." gives "/a/".
            // Otherwise the next segment brings its own, and "/a/b/../c" gives "/a/c".
            if (!slash) url_.path += '/';
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path += '/';
          } else {
            // Only the first segment of a file path can be a drive; "C|" is stored as "C:", the
            // form shorten_path() recognises.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path += '/';
            url_.path += buffer_;
          }
          buffer_.clear();
          open_query_or_fragment(c);
        } else {
          take_run(run_end([this](int ch) { return ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\'); }),
                   buffer_, kPathSet);
        }
        break;

      case State::OpaquePath:
        if (open_query_or_fragment(c)) break;
        if (c == ' ') {
          // A space before "?" or "#" is kept visible so that it survives a round trip.
          const int next = at(p_ + 1);
          url_.path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          take_run(run_end([](int ch) { return ch == '?' || ch == '#' || ch == ' '; }), url_.path, kC0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          // Safe to dereference: Query is entered only after open_query_or_fragment() has set the
          // query.
          take_run(run_end([](int ch) { return ch == '#'; }), *url_.query, special_ ? kSpecialQuerySet : kQuerySet);
        }
        break;

      case State::Fragment:
        // Takes all that is left in one step; a further "#" is ordinary text here.
        if (c != kEof) take_run(static_cast<std::ptrdiff_t>(in_.size()), *url_.fragment, kFragmentSet);
        break;
    }
    if (p_ >= n) break;
  }
  return std::move(url_);
}

// Without the cast, bytes from 0x80 up would be negative where char is signed, and the UTF-8 text
// at either end would be trimmed away.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

Result<Url> parse(std::string_view input, const Url* base) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return fail(kTooLong);
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  // Declared out here because `input`, and the parser after it, may view this string until run()
  // returns.
  std::string cleaned;
  if (std::any_of(input.begin(), input.end(), is_tab_or_newline)) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (!is_tab_or_newline(c)) cleaned += c;
    input = cleaned;
  }
  return Parser(input, base).run();
}

}  // namespace corvantis::url
