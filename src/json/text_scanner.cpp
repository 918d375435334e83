/*
 * Consumes JSON text byte by byte through one cursor, i_, which only moves forward, and turns
 * syntax failures into sentences with a line and column. Strings and numbers can be decoded (the
 * parse functions) or merely checked and passed over (the ignore functions), and the two can word
 * the same broken input differently. A number goes from parse_integer to the fraction and exponent
 * steps and ends in from_parts, which makes the double. Callers consume the byte that opens a
 * value, such as a quote, a minus or the first letter of a literal, before calling the function
 * for the rest; an unsigned number's first digit is left for parse_integer.
 */
#include "json/text_scanner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/byte_scan.h"
#include "json/messages.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvantis::json::detail {

namespace {

// has_position searches for this text and position_of writes the same words, so the two must
// change together.
constexpr std::string_view position_marker = " at line ";

using text::ascii::hex_value;
using text::ascii::is_digit;

// A failure already carries a place when it ends in " at line L column C"
// with L at least 1.
bool has_position(std::string& message) {
  // The last marker is the one tested, because the message may quote user text that holds the same
  // words.
  auto at = message.rfind(position_marker);
  if (at == std::string::npos) return false;
  std::size_t i = at + position_marker.size(), line_start = i;
  while (i < message.size() && is_digit(message[i])) ++i;
  if (i == line_start || message.compare(i, 8, " column ") != 0) return false;
  std::size_t line_end = i;
  i += 8;
  std::size_t column_start = i;
  while (i < message.size() && is_digit(message[i])) ++i;
  if (i == column_start || i != message.size()) return false;
  bool line_zero = message.find_first_not_of('0', line_start) >= line_end;
  if (line_zero) message.resize(at);
  return !line_zero;
}

// Powers of ten for assembling a number from its digits (see from_parts).
const std::array<double, 309>& powers_of_ten() {
  // Built once, on first use. The table ends at 1e308, the largest power of ten a double can hold.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
    return t;
  }();
  return table;
}

// Tells whether value * 10 + digit would pass the maximum, without computing it. With value
// 1844674407370955161, digit 5 still fits and digit 6 does not.
bool overflows_u64(std::uint64_t value, std::uint64_t digit) {
  constexpr std::uint64_t max = UINT64_MAX;
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The same test for exponents: after 214748364, digit 7 fits and digit 8 does not.
bool overflows_i32(std::int32_t value, std::int32_t digit) {
  constexpr std::int32_t max = INT32_MAX;
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The sum is taken in 64 bits, where it cannot overflow, and then clamped. A huge exponent thus
// stays huge and does not wrap round to the other sign.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t r = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
}

}  // namespace

std::string TextScanner::position_of(std::size_t index) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < index; ++k)
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

Failure TextScanner::peek_error(std::string_view code) const {
  // Names the byte at hand, which is not consumed yet, hence the 1 added; at the end of the text
  // it names the last byte.
  return fail(std::string(code) + position_of(std::min(n_, i_ + 1)));
}

Failure TextScanner::fix(Failure failure) const {
  // A failure that already has its place keeps it, so passing through several enclosing containers
  // does not add a second one.
  if (has_position(failure.message)) return failure;
  return error(failure.message);
}

Result<void> TextScanner::enter() {
  // The counter is refused at zero, so a count of 3 lets two containers stand open. It is put back
  // on failure because the caller returns without calling leave().
  if (--depth_ == 0) {
    ++depth_;
    return peek_error(recursion_limit);
  }
  return {};
}

// Matches what follows the first letter, which the caller has consumed: "ull" after n. The byte
// after the word is not examined; whoever reads next judges it.
Result<void> TextScanner::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    int c = next();
    if (c < 0) return error(eof_value);
    if (c != static_cast<unsigned char>(*rest)) return error(expected_ident);
  }
  return {};
}

// The description of the value at hand, read whole, for a failure that
// names it; or the syntax failure met while reading it.
Failure TextScanner::peek_invalid_type(std::string_view expected) {
  // Scalars are consumed whole, so the failure's place is after the value and broken syntax inside
  // it is reported first. An array or object is named from its bracket alone, which stays unread.
  std::string unexpected;
  switch (peek_or_null()) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::move(r).failure();
      unexpected = "null";
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::move(r).failure();
      unexpected = unexpected_bool(true);
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::move(r).failure();
      unexpected = unexpected_bool(false);
      break;
    case '-': {
      eat();
      auto n = parse_integer(false);
      if (!n) return std::move(n).failure();
      unexpected = n->describe();
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_integer(true);
      if (!n) return std::move(n).failure();
      unexpected = n->describe();
      break;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return std::move(s).failure();
      unexpected = unexpected_string(*s);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: return peek_error(expected_value);
  }
  return fix(fail(invalid_type(unexpected, expected)));
}

Result<std::uint64_t> TextScanner::parse_u64() {
  int c = parse_whitespace();
  if (c < 0) return peek_error(eof_value);
  // A starting value only; both branches that go on replace it.
  Result<Number> n = Number::unsigned_(0);
  if (c == '-') {
    eat();
    n = parse_integer(false);
  } else if (is_digit(c)) {
    n = parse_integer(true);
  } else {
    return peek_invalid_type(expected_u64);
  }
  if (!n) return std::move(n).failure();
  switch (n->kind) {
    case Number::Kind::u: return n->u;
    // A negative integer has the right type but a wrong value, so -5 gives "invalid value". 1.5,
    // -0 and 18446744073709551616 are all floating by now and give "invalid type".
    case Number::Kind::i: return fix(fail(invalid_value(n->describe(), expected_u64)));
    case Number::Kind::f: break;
  }
  return fix(fail(invalid_type(n->describe(), expected_u64)));
}

// Expects the cursor on the first digit, with any minus consumed. The result is an integer while
// the digits fit 64 bits, otherwise floating.
Result<Number> TextScanner::parse_integer(bool positive) {
  int c = next();
  if (c < 0) return error(eof_value);
  if (c == '0') {
    // A leading zero must stand alone, so 01 fails at the 1.
    if (is_digit(peek_or_null())) return peek_error(invalid_number);
    return parse_number(positive, 0);
  }
  if (c >= '1' && c <= '9') {
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    for (;;) {
      int p = peek_or_null();
      if (!is_digit(p)) return parse_number(positive, significand);
      auto digit = static_cast<std::uint64_t>(p - '0');
      // The digit that does not fit is left unread, so that parse_long_integer counts it among the
      // dropped ones.
      if (overflows_u64(significand, digit)) {
        auto f = parse_long_integer(positive, significand);
        if (!f) return std::move(f).failure();
        return Number::floating(*f);
      }
      eat();
      significand = significand * 10 + digit;
    }
  }
  return error(invalid_number);
}

Result<Number> TextScanner::parse_number(bool positive, std::uint64_t significand) {
  int c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    auto f = c == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
    if (!f) return std::move(f).failure();
    return Number::floating(*f);
  }
  if (positive) return Number::unsigned_(significand);
  // Negated modulo 2^64, then read as signed. 5 gives -5 and 2^63 gives the lowest signed value,
  // while 2^63 + 1 wraps to a positive number and so shows that it does not fit.
  auto negated = static_cast<std::int64_t>(0 - significand);
  // Below the signed range, and "-0", are floating point.
  if (negated >= 0) return Number::floating(-static_cast<double>(significand));
  return Number::signed_(negated);
}

// Folds fraction digits into the significand and lowers the exponent for each: 1.25 becomes 125
// with exponent -2. `exponent_before` counts integer digits that parse_long_integer already
// dropped.
Result<double> TextScanner::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before) {
  eat();
  std::int32_t exponent_after = 0;
  for (int c; is_digit(c = peek_or_null());) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflows_u64(significand, digit))
      return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
    eat();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  // At least one digit must follow the point. "1." at the end of the text is reported as cut
  // short, "1.x" as an invalid number.
  if (exponent_after == 0) return peek_error(peek() >= 0 ? invalid_number : eof_value);
  std::int32_t exponent = exponent_before + exponent_after;
  int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return from_parts(positive, significand, exponent);
}

// `starting` is the exponent left by the digits before: 1.5e3 arrives as 15 with -1 and leaves as
// 15 with 2, which is 1500.
Result<double> TextScanner::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting) {
  eat();
  bool positive_exponent = true;
  if (int c = peek_or_null(); c == '+' || c == '-') {
    eat();
    positive_exponent = c == '+';
  }
  int c = next();
  if (c < 0) return error(eof_value);
  if (!is_digit(c)) return error(invalid_number);
  std::int32_t exponent = c - '0';
  while (is_digit(c = peek_or_null())) {
    eat();
    std::int32_t digit = c - '0';
    // The digit is already consumed here; parse_exponent_overflow needs to know only whether the
    // significand is zero and which way the exponent points.
    if (overflows_i32(exponent, digit)) return parse_exponent_overflow(positive, significand == 0, positive_exponent);
    exponent = exponent * 10 + digit;
  }
  return from_parts(positive, significand, positive_exponent ? saturating_add(starting, exponent)
                                                             : saturating_add(starting, -exponent));
}

Result<double> TextScanner::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
  // Digits past the 64-bit significand are dropped.
  while (is_digit(peek_or_null())) eat();
  int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return from_parts(positive, significand, exponent);
}

Result<double> TextScanner::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent) {
  // An exponent beyond 32 bits is a failure only when it makes a nonzero number larger.
  // 0e99999999999 and 1e-99999999999 both give zero, with the sign kept.
  if (!zero_significand && positive_exponent) return error(number_out_of_range);
  while (is_digit(peek_or_null())) eat();
  return positive ? 0.0 : -0.0;
}

// Keeps the significand as it is and counts each further integer digit as a power of ten.
// 18446744073709551616 becomes 1844674407370955161 with exponent 1.
Result<double> TextScanner::parse_long_integer(bool positive, std::uint64_t significand) {
  std::int32_t exponent = 0;
  for (;;) {
    int c = peek_or_null();
    if (is_digit(c)) {
      eat();
      // Past 2^31 digits the number is out of range all the same.
      if (exponent < INT32_MAX) ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return from_parts(positive, significand, exponent);
    }
  }
}

// A number with a fraction or an exponent is its 64-bit significand scaled
// by a power of ten in one rounded step. That is not always the nearest
// double, but it is the one whose digits the sentences name.
Result<double> TextScanner::from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  for (;;) {
    // Negated as unsigned, since the lowest 32-bit integer has no positive counterpart.
    std::uint32_t magnitude =
        exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
    if (magnitude < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[magnitude];
        // An exponent inside the table can still overflow: 1.8e308 is 18 times 1e307, which is
        // infinite as a double.
        if (std::isinf(f)) return error(number_out_of_range);
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    // Zero stays zero whatever the exponent, so 0e400 must be caught before the range failure
    // below.
    if (f == 0) break;
    if (exponent >= 0) return error(number_out_of_range);
    // Exponents under -308 are applied in steps. For 1e-320, f becomes 1e-308 and the exponent
    // -12, and the next round divides by 1e12. Far smaller numbers reach zero and leave by the
    // test above, so the loop stays short.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// Moves to the first quote, backslash or control byte at or after i_.
void TextScanner::skip_to_escape() {
  while (i_ + 8 <= n_) {
    std::uint64_t hits = special_bytes(load8(s_ + i_));
    if (hits) {
      // The lowest set bit marks the first hit, and dividing by 8 turns it into a byte offset: bit
      // 23 gives byte 2. The count is undefined for zero, hence the test before it.
      i_ += static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
      return;
    }
    i_ += 8;
  }
  while (i_ < n_) {
    // Unsigned, because as signed chars the bytes of non-ASCII characters could be negative and
    // pass for control bytes.
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"' || c == '\\' || c < 0x20) return;
    ++i_;
  }
}

// A string whose opening quote is consumed: decoded into *out, or, with no
// `out`, passed over (its escapes checked for their form only). Either way
// its bytes must be UTF-8.
Result<void> TextScanner::scan_str(std::string* out) {
  // When decoding, `start` marks the run not yet copied. In ab\ncd the backslash flushes "ab", the
  // escape adds a newline, and the closing quote adds "cd". When passing over, it stays at the
  // opening, so the UTF-8 check covers the whole string.
  std::size_t start = i_;
  bool escaped = false;
  for (;;) {
    skip_to_escape();
    if (i_ == n_) return error(eof_string);
    char c = s_[i_];
    if (c == '"') {
      std::string_view raw(s_ + start, i_ - start);
      ++i_;
      if (out == nullptr) return text::is_valid_utf8(raw) ? Result<void>() : error(invalid_code_point);
      // Without escapes the bytes are checked in place and copied once.
      if (!escaped) {
        if (!text::is_valid_utf8(raw)) return error(invalid_code_point);
        out->assign(raw);
        return {};
      }
      out->append(raw);
      if (!text::is_valid_utf8(*out)) return error(invalid_code_point);
      return {};
    }
    if (c != '\\') {
      // A string being read names the byte after the control byte; one
      // passed over names the control byte.
      if (out) ++i_;
      return error(control_character);
    }
    escaped = true;
    if (out) out->append(s_ + start, i_ - start);
    ++i_;
    if (out) {
      CORVANTIS_TRY(parse_escape(*out));
      start = i_;
    } else {
      CORVANTIS_TRY(ignore_escape());
    }
  }
}

Result<std::string> TextScanner::parse_str() {
  std::string out;
  CORVANTIS_TRY(scan_str(&out));
  return out;
}

Result<void> TextScanner::parse_escape(std::string& out) {
  int c = next();
  switch (c) {
    case -1: return error(eof_string);
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return error(invalid_escape);
  }
  return {};
}

Result<void> TextScanner::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::move(first).failure();
  std::uint32_t n1 = *first;
  // A low surrogate may not come first, and a high one must be followed at once by an escaped low
  // one.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(lone_surrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    text::append_utf8(out, n1);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    int c = peek();
    if (c < 0) return error(eof_string);
    // Consumed before it is compared, so a wrong byte counts as read when the failure is placed.
    eat();
    if (c != expected) return error(end_of_hex_escape);
  }
  auto second = decode_hex_escape();
  if (!second) return std::move(second).failure();
  std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(lone_surrogate);
  // Each half gives ten bits: D83D and DE00 leave 3D and 200, which join to F600 and, with 10000
  // added, give 1F600 (all hexadecimal).
  text::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

Result<std::uint32_t> TextScanner::decode_hex_escape() {
  if (n_ - i_ < 4) {
    // With fewer than four bytes left, the cursor goes to the end so that the failure is placed
    // there.
    i_ = n_;
    return error(eof_string);
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]));
    ok = ok && h >= 0;
    // A bad digit counts as 0 just to finish the loop; all four bytes are consumed before the
    // failure is given.
    value = value * 16 + (h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return error(invalid_escape);
  return static_cast<std::uint32_t>(value);
}

Result<void> TextScanner::ignore_escape() {
  switch (next()) {
    case -1: return error(eof_string);
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
    // The four hex digits are checked, but surrogates are not paired, so a lone one passes in a
    // skipped string.
    case 'u': {
      auto hex = decode_hex_escape();
      if (!hex) return std::move(hex).failure();
      return {};
    }
    default: return error(invalid_escape);
  }
}

// Checks the form of a number without computing it, so 1e999 passes here though reading it fails
// as out of range. A number cut short is called invalid here, where the parse functions report the
// end of the text.
Result<void> TextScanner::ignore_integer() {
  int c = next();
  if (c == '0') {
    if (is_digit(peek_or_null())) return peek_error(invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    return error(invalid_number);
  }
  c = peek_or_null();
  if (c == '.') {
    eat();
    bool digits = false;
    while (is_digit(peek_or_null())) {
      eat();
      digits = true;
    }
    if (!digits) return peek_error(invalid_number);
    c = peek_or_null();
  }
  if (c == 'e' || c == 'E') {
    eat();
    if (int s = peek_or_null(); s == '+' || s == '-') eat();
    if (!is_digit(next())) return error(invalid_number);
    while (is_digit(peek_or_null())) eat();
  }
  return {};
}

// Any value, walked with an explicit stack so that depth costs no recursion.
Result<void> TextScanner::ignore_value() {
  // `enclosing` is the bracket of the innermost open container, 0 at the top, and `frames` holds
  // the brackets outside it. In [1,{"a":2}] the 2 is read with `enclosing` at { and `frames`
  // holding [.
  std::string frames;
  int enclosing = 0;
  for (;;) {
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    int frame = 0;
    switch (c) {
      case 'n': eat(); CORVANTIS_TRY(parse_ident("ull")); break;
      case 't': eat(); CORVANTIS_TRY(parse_ident("rue")); break;
      case 'f': eat(); CORVANTIS_TRY(parse_ident("alse")); break;
      case '-': eat(); CORVANTIS_TRY(ignore_integer()); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        CORVANTIS_TRY(ignore_integer());
        break;
      case '"': eat(); CORVANTIS_TRY(scan_str(nullptr)); break;
      case '[': case '{':
        if (enclosing) frames += static_cast<char>(enclosing);
        enclosing = 0;
        eat();
        frame = c;
        break;
      default: return peek_error(expected_value);
    }
    bool accept_comma;
    if (frame) {
      // Nothing stands in the new container yet, so it may close at once but may not begin with a
      // comma.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames.empty()) {
      frame = static_cast<unsigned char>(frames.back());
      frames.pop_back();
      accept_comma = true;
    } else {
      return {};
    }
    // Runs after a value or an opening bracket, and closes as many containers as end here, so ]]
    // takes two rounds. A comma leads on to the next item.
    for (;;) {
      int p = parse_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      if (!((p == ']' && frame == '[') || (p == '}' && frame == '{'))) {
        if (p < 0) return peek_error(frame == '[' ? eof_list : eof_object);
        if (accept_comma) return peek_error(frame == '[' ? expected_list_comma : expected_object_comma);
        // The first item of a new container is judged by the code that reads it, so in [,] the
        // comma fails as an expected value.
        break;
      }
      eat();
      // The outermost container has closed, so the value is complete; what follows is left for the
      // caller.
      if (frames.empty()) return {};
      frame = static_cast<unsigned char>(frames.back());
      frames.pop_back();
      accept_comma = true;
    }
    // In an object, the key and its colon are consumed here, so the top of the loop sees only
    // values. After a trailing comma the } is found where a key should be and fails as such.
    if (frame == '{') {
      int p = parse_whitespace();
      if (p != '"') return peek_error(p < 0 ? eof_object : key_must_be_string);
      eat();
      CORVANTIS_TRY(scan_str(nullptr));
      p = parse_whitespace();
      if (p != ':') return peek_error(p < 0 ? eof_object : expected_colon);
      eat();
    }
    enclosing = frame;
  }
}

}  // namespace corvantis::json::detail
