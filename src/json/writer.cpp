#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "json/byte_scan.h"
#include "json/number_text.h"

namespace corvantis::json {

namespace {

// What each byte becomes inside a string literal: 0 for itself, a letter for
// its two-character escape, 'u' for \u00XX.
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Room also for what usually follows (a bracket, a few short members): with
  // an exactly sized buffer the next byte would copy a long text once more.
  constexpr std::size_t slack = 1024;
  if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + 2 + slack);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Plain bytes go over in runs.
    const char* run = p;
    while (end - p >= 8) {
      if (detail::special_bytes(detail::load8(p))) break;
      p += 8;
    }
    while (p < end && escape_table[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
    char e = escape_table[c];
    out += '\\';
    out += e;
    if (e == 'u') {
      out += "00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
}

std::size_t quoted_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    while (end - p >= 8 && !detail::special_bytes(detail::load8(p))) p += 8;
    if (p == end) break;
    char e = escape_table[static_cast<unsigned char>(*p++)];
    size += e == 0 ? 0 : e == 'u' ? 5 : 1;
  }
  return size;
}

void TextWriter::separate() {
  if (need_comma_) out_ += ',';
}

TextWriter& TextWriter::open(char bracket) {
  separate();
  out_ += bracket;
  need_comma_ = false;
  return *this;
}

TextWriter& TextWriter::close(char bracket) {
  out_ += bracket;
  need_comma_ = true;
  return *this;
}

TextWriter& TextWriter::scalar(std::string_view text) {
  separate();
  out_ += text;
  need_comma_ = true;
  return *this;
}

TextWriter& TextWriter::begin_object() { return open('{'); }
TextWriter& TextWriter::end_object() { return close('}'); }
TextWriter& TextWriter::begin_array() { return open('['); }
TextWriter& TextWriter::end_array() { return close(']'); }

TextWriter& TextWriter::key(std::string_view key) {
  separate();
  append_quoted(out_, key);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

TextWriter& TextWriter::string(std::string_view text) {
  separate();
  append_quoted(out_, text);
  need_comma_ = true;
  return *this;
}

TextWriter& TextWriter::base64_string(std::string_view base64) {
  separate();
  out_.reserve(out_.size() + base64.size() + 2);
  out_ += '"';
  out_ += base64;
  out_ += '"';
  need_comma_ = true;
  return *this;
}

TextWriter& TextWriter::number(std::uint64_t n) {
  char buf[24];
  return scalar(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf)));
}

TextWriter& TextWriter::number(std::int64_t n) {
  char buf[24];
  return scalar(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf)));
}

TextWriter& TextWriter::number(double n) {
  // JSON has no infinities or NaN.
  if (!std::isfinite(n)) return scalar("null");
  std::string text;
  detail::append_double(text, n);
  return scalar(text);
}

TextWriter& TextWriter::boolean(bool b) { return scalar(b ? "true" : "false"); }
TextWriter& TextWriter::null() { return scalar("null"); }
TextWriter& TextWriter::raw(std::string_view json) { return scalar(json); }

// Replacing rather than throwing keeps a stray invalid byte from ending the
// whole reply; writers are given valid UTF-8, so this does not happen in use.
std::string to_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty_text(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvantis::json
