// The text kind: a one-pass pull parser over the bytes of a JSON document.
//
// Record readers pull values from it in document order, so a failure is seen
// at the place it arises and carries that place (" at line L column C"). A
// failure that comes back from a visitor without a place (missing or repeated
// field, wrong length, anything read from buffered content) takes the place
// the parser has reached by then; this is why, for instance, a missing field
// names the column after the object's closing brace.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/byte_scan.h"
#include "json/messages.h"
#include "json/reader.h"
#include "text/unicode.h"

namespace corvantis::json {

using namespace detail;

namespace {

// Containers nest at most this deep in a value that is read (skipped values
// are walked without recursion and have no limit).
constexpr int max_depth = 128;

constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

constexpr std::string_view position_marker = " at line ";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A failure already carries a place when it ends in " at line L column C"
// with L at least 1.
bool has_position(std::string& message) {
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
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
    return t;
  }();
  return table;
}

bool overflows_u64(std::uint64_t value, std::uint64_t digit) {
  constexpr std::uint64_t max = UINT64_MAX;
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

bool overflows_i32(std::int32_t value, std::int32_t digit) {
  constexpr std::int32_t max = INT32_MAX;
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t r = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Number {
  enum class Kind { u, i, f } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  static Number unsigned_(std::uint64_t v) { return {Kind::u, v, 0, 0}; }
  static Number signed_(std::int64_t v) { return {Kind::i, 0, v, 0}; }
  static Number floating(double v) { return {Kind::f, 0, 0, v}; }
  std::string describe() const {
    switch (kind) {
      case Kind::u: return unexpected_unsigned(u);
      case Kind::i: return unexpected_signed(i);
      case Kind::f: break;
    }
    return unexpected_float(f);
  }
};

class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text) : s_(text.data()), n_(text.size()) {}

  Kind kind() const override { return Kind::text; }

  Result<std::string> string() override {
    CORVANTIS_TRY(begin_value());
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    if (c == '"') {
      eat();
      return parse_str();
    }
    return peek_invalid_type(expected_string);
  }

  Result<bool> boolean() override {
    CORVANTIS_TRY(begin_value());
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    if (c == 't' || c == 'f') {
      eat();
      CORVANTIS_TRY(parse_ident(c == 't' ? "rue" : "alse"));
      return c == 't';
    }
    return peek_invalid_type(expected_boolean);
  }

  Result<std::uint64_t> u64() override {
    CORVANTIS_TRY(begin_value());
    return parse_u64();
  }

  Result<std::optional<std::uint64_t>> optional_u64() override {
    CORVANTIS_TRY(begin_value());
    if (parse_whitespace() == 'n') {
      eat();
      CORVANTIS_TRY(parse_ident("ull"));
      return std::optional<std::uint64_t>();
    }
    auto n = parse_u64();
    if (!n) return std::move(n).failure();
    return std::optional<std::uint64_t>(*n);
  }

  Result<void> skip() override {
    CORVANTIS_TRY(begin_value());
    return ignore_value();
  }

  Result<Content> capture() override {
    CORVANTIS_TRY(begin_value());
    return parse_content();
  }

  Result<void> sequence(const std::function<Result<void>(Reader&)>& element) override {
    CORVANTIS_TRY(begin_value());
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    if (c != '[') return peek_invalid_type(expected_sequence);
    return in_array([&](Elements& seq) { return each_element(seq, element); });
  }

  Result<void> record(std::string_view expected, StructVisitor& visitor, bool allow_seq) override {
    CORVANTIS_TRY(begin_value());
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    if (c == '[' && allow_seq) return in_array([&](Elements& seq) { return visitor.visit_seq(seq); });
    if (c == '{') return in_object([&](Members& map) { return visitor.visit_map(map); });
    return peek_invalid_type(expected);
  }

  // Nothing but white space may follow the top value.
  Result<void> end() {
    if (parse_whitespace() >= 0) return peek_error(trailing_characters);
    return {};
  }

 private:
  // The walk through an array's elements or an object's members: where the
  // next one starts, after its comma, or that the closing bracket is reached.
  class Items {
   public:
    explicit Items(TextReader& in) : in_(in) {}
    // The first byte of the next item, or `close` after the last one.
    Result<int> step(char close, std::string_view comma_failure, std::string_view eof_failure) {
      // An item handed out but left unread is passed over.
      if (handed_ && in_.reads_ == mark_) CORVANTIS_TRY(in_.skip());
      handed_ = false;
      int c = in_.parse_whitespace();
      if (c == close) return c;
      if (c == ',' && !first_) {
        in_.eat();
        c = in_.parse_whitespace();
        if (c == close) return in_.peek_error(trailing_comma);
      } else if (c >= 0) {
        if (!first_) return in_.peek_error(comma_failure);
        first_ = false;
      } else {
        return in_.peek_error(eof_failure);
      }
      return c;
    }
    void hand() {
      handed_ = true;
      mark_ = in_.reads_;
    }

   protected:
    TextReader& in_;

   private:
    bool first_ = true;
    bool handed_ = false;
    std::uint64_t mark_ = 0;
  };

  class Elements final : public SeqAccess, Items {
   public:
    explicit Elements(TextReader& in) : Items(in) {}
    Result<Reader*> next() override {
      auto c = step(']', expected_list_comma, eof_list);
      if (!c) return std::move(c).failure();
      if (*c == ']') return static_cast<Reader*>(nullptr);
      if (*c < 0) return in_.peek_error(eof_value);
      hand();
      return static_cast<Reader*>(&in_);
    }
  };

  class Members final : public MapAccess, Items {
   public:
    explicit Members(TextReader& in) : Items(in) {}
    Result<std::optional<std::string>> next_key() override {
      auto c = step('}', expected_object_comma, eof_object);
      if (!c) return std::move(c).failure();
      if (*c == '}') return std::optional<std::string>();
      if (*c == '"') {
        in_.eat();
        auto key = in_.parse_str();
        if (!key) return std::move(key).failure();
        in_.colon_pending_ = true;
        hand();
        return std::optional<std::string>(std::move(*key));
      }
      if (*c >= 0) return in_.peek_error(key_must_be_string);
      return in_.peek_error(eof_value);
    }
    Reader& value() override { return in_; }
  };

  int peek() const { return i_ < n_ ? static_cast<unsigned char>(s_[i_]) : -1; }
  int peek_or_null() const { return i_ < n_ ? static_cast<unsigned char>(s_[i_]) : 0; }
  int next() { return i_ < n_ ? static_cast<unsigned char>(s_[i_++]) : -1; }
  void eat() { ++i_; }

  std::string position_of(std::size_t index) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < index; ++k)
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  }
  // A failure caused by a byte already consumed, and one caused by the byte
  // only peeked at (named by its own column).
  Failure error(std::string_view code) const { return fail(std::string(code) + position_of(i_)); }
  Failure peek_error(std::string_view code) const {
    return fail(std::string(code) + position_of(std::min(n_, i_ + 1)));
  }
  Failure fix(Failure failure) const {
    if (has_position(failure.message)) return failure;
    return error(failure.message);
  }

  // The value of a member is preceded by its colon, read when the value is.
  Result<void> begin_value() {
    ++reads_;
    if (!colon_pending_) return {};
    colon_pending_ = false;
    int c = parse_whitespace();
    if (c == ':') {
      eat();
      return {};
    }
    return peek_error(c < 0 ? eof_object : expected_colon);
  }

  Result<void> enter() {
    if (--depth_ == 0) {
      ++depth_;
      return peek_error(recursion_limit);
    }
    return {};
  }
  void leave() { ++depth_; }

  int parse_whitespace() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }

  Result<void> parse_ident(const char* rest) {
    for (; *rest; ++rest) {
      int c = next();
      if (c < 0) return error(eof_value);
      if (c != static_cast<unsigned char>(*rest)) return error(expected_ident);
    }
    return {};
  }

  // The description of the value at hand, read whole, for a failure that
  // names it; or the syntax failure met while reading it.
  Failure peek_invalid_type(std::string_view expected) {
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

  Result<std::uint64_t> parse_u64() {
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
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
      case Number::Kind::i: return fix(fail(invalid_value(n->describe(), expected_u64)));
      case Number::Kind::f: break;
    }
    return fix(fail(invalid_type(n->describe(), expected_u64)));
  }

  Result<Number> parse_integer(bool positive) {
    int c = next();
    if (c < 0) return error(eof_value);
    if (c == '0') {
      if (is_digit(peek_or_null())) return peek_error(invalid_number);
      return parse_number(positive, 0);
    }
    if (c >= '1' && c <= '9') {
      std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
      for (;;) {
        int p = peek_or_null();
        if (!is_digit(p)) return parse_number(positive, significand);
        auto digit = static_cast<std::uint64_t>(p - '0');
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

  Result<Number> parse_number(bool positive, std::uint64_t significand) {
    int c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') {
      auto f = c == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
      if (!f) return std::move(f).failure();
      return Number::floating(*f);
    }
    if (positive) return Number::unsigned_(significand);
    auto negated = static_cast<std::int64_t>(0 - significand);
    // Below the signed range, and "-0", are floating point.
    if (negated >= 0) return Number::floating(-static_cast<double>(significand));
    return Number::signed_(negated);
  }

  Result<double> parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before) {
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
    if (exponent_after == 0) return peek_error(peek() >= 0 ? invalid_number : eof_value);
    std::int32_t exponent = exponent_before + exponent_after;
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return from_parts(positive, significand, exponent);
  }

  Result<double> parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting) {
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
      if (overflows_i32(exponent, digit)) return parse_exponent_overflow(positive, significand == 0, positive_exponent);
      exponent = exponent * 10 + digit;
    }
    return from_parts(positive, significand, positive_exponent ? saturating_add(starting, exponent)
                                                               : saturating_add(starting, -exponent));
  }

  Result<double> parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
    // Digits past the 64-bit significand are dropped.
    while (is_digit(peek_or_null())) eat();
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return from_parts(positive, significand, exponent);
  }

  Result<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent) {
    if (!zero_significand && positive_exponent) return error(number_out_of_range);
    while (is_digit(peek_or_null())) eat();
    return positive ? 0.0 : -0.0;
  }

  Result<double> parse_long_integer(bool positive, std::uint64_t significand) {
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
  Result<double> from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    for (;;) {
      std::uint32_t magnitude =
          exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
      if (magnitude < pow10.size()) {
        if (exponent >= 0) {
          f *= pow10[magnitude];
          if (std::isinf(f)) return error(number_out_of_range);
        } else {
          f /= pow10[magnitude];
        }
        break;
      }
      if (f == 0) break;
      if (exponent >= 0) return error(number_out_of_range);
      f /= 1e308;
      exponent += 308;
    }
    return positive ? f : -f;
  }

  // Moves to the first quote, backslash or control byte at or after i_.
  void skip_to_escape() {
    while (i_ + 8 <= n_) {
      std::uint64_t hits = special_bytes(load8(s_ + i_));
      if (hits) {
        i_ += static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
        return;
      }
      i_ += 8;
    }
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++i_;
    }
  }

  // A string whose opening quote is consumed: decoded into *out, or, with no
  // `out`, passed over (its escapes checked for their form only). Either way
  // its bytes must be UTF-8.
  Result<void> scan_str(std::string* out) {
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

  Result<std::string> parse_str() {
    std::string out;
    CORVANTIS_TRY(scan_str(&out));
    return out;
  }

  Result<void> parse_escape(std::string& out) {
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

  Result<void> parse_unicode_escape(std::string& out) {
    auto first = decode_hex_escape();
    if (!first) return std::move(first).failure();
    std::uint32_t n1 = *first;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(lone_surrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      text::append_utf8(out, n1);
      return {};
    }
    for (char expected : {'\\', 'u'}) {
      int c = peek();
      if (c < 0) return error(eof_string);
      eat();
      if (c != expected) return error(end_of_hex_escape);
    }
    auto second = decode_hex_escape();
    if (!second) return std::move(second).failure();
    std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(lone_surrogate);
    text::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
  }

  Result<std::uint32_t> decode_hex_escape() {
    if (n_ - i_ < 4) {
      i_ = n_;
      return error(eof_string);
    }
    int value = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]));
      ok = ok && h >= 0;
      value = value * 16 + (h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return error(invalid_escape);
    return static_cast<std::uint32_t>(value);
  }

  Result<void> ignore_escape() {
    switch (next()) {
      case -1: return error(eof_string);
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
      case 'u': {
        auto hex = decode_hex_escape();
        if (!hex) return std::move(hex).failure();
        return {};
      }
      default: return error(invalid_escape);
    }
  }

  Result<void> ignore_integer() {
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
  Result<void> ignore_value() {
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
      for (;;) {
        int p = parse_whitespace();
        if (p == ',' && accept_comma) {
          eat();
          break;
        }
        if (!((p == ']' && frame == '[') || (p == '}' && frame == '{'))) {
          if (p < 0) return peek_error(frame == '[' ? eof_list : eof_object);
          if (accept_comma) return peek_error(frame == '[' ? expected_list_comma : expected_object_comma);
          break;
        }
        eat();
        if (frames.empty()) return {};
        frame = static_cast<unsigned char>(frames.back());
        frames.pop_back();
        accept_comma = true;
      }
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

  // Any value, kept in document order with its repeated keys.
  Result<Content> parse_content() {
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    Content out;
    switch (c) {
      case 'n': eat(); CORVANTIS_TRY(parse_ident("ull")); return out;
      case 't': case 'f':
        eat();
        CORVANTIS_TRY(parse_ident(c == 't' ? "rue" : "alse"));
        out.type = Content::Type::boolean;
        out.boolean = c == 't';
        return out;
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        if (c == '-') eat();
        auto n = parse_integer(c != '-');
        if (!n) return std::move(n).failure();
        switch (n->kind) {
          case Number::Kind::u: out.type = Content::Type::unsigned_integer; out.u = n->u; break;
          case Number::Kind::i: out.type = Content::Type::signed_integer; out.i = n->i; break;
          case Number::Kind::f: out.type = Content::Type::floating; out.f = n->f; break;
        }
        return out;
      }
      case '"': {
        eat();
        auto s = parse_str();
        if (!s) return std::move(s).failure();
        out.type = Content::Type::string;
        out.string = std::move(*s);
        return out;
      }
      case '[':
        out.type = Content::Type::sequence;
        CORVANTIS_TRY(in_array([&](Elements& seq) {
          return each_element(seq, [&](Reader&) -> Result<void> {
            auto element = capture();
            if (!element) return std::move(element).failure();
            out.sequence.push_back(std::move(*element));
            return {};
          });
        }));
        return out;
      case '{':
        out.type = Content::Type::map;
        CORVANTIS_TRY(in_object([&](Members& map) -> Result<void> {
          for (;;) {
            auto key = map.next_key();
            if (!key) return std::move(key).failure();
            if (!*key) return {};
            auto value = capture();
            if (!value) return std::move(value).failure();
            out.map.emplace_back(std::move(**key), std::move(*value));
          }
        }));
        return out;
      default: return peek_error(expected_value);
    }
  }

  // An array or object whose opening bracket is at hand, read by `body`
  // (which is given the access to its elements or members), then closed.
  // A failure from `body` without a place takes the one reached once the
  // closing bracket has been looked for.
  template <class Access, class Body>
  Result<void> in_container(Body&& body, Result<void> (TextReader::*close)()) {
    CORVANTIS_TRY(enter());
    eat();
    Access access(*this);
    auto ret = body(access);
    leave();
    auto end = (this->*close)();
    if (!ret) return fix(std::move(ret).failure());
    if (!end) return fix(std::move(end).failure());
    return {};
  }
  template <class Body>
  Result<void> in_array(Body&& body) {
    return in_container<Elements>(std::forward<Body>(body), &TextReader::end_seq);
  }
  template <class Body>
  Result<void> in_object(Body&& body) {
    return in_container<Members>(std::forward<Body>(body), &TextReader::end_map);
  }
  template <class Element>
  static Result<void> each_element(Elements& seq, Element&& element) {
    for (;;) {
      auto next = seq.next();
      if (!next) return std::move(next).failure();
      if (*next == nullptr) return {};
      CORVANTIS_TRY(element(**next));
    }
  }

  Result<void> end_seq() {
    int c = parse_whitespace();
    if (c == ']') {
      eat();
      return {};
    }
    if (c == ',') {
      eat();
      return peek_error(parse_whitespace() == ']' ? trailing_comma : trailing_characters);
    }
    return peek_error(c < 0 ? eof_list : trailing_characters);
  }

  Result<void> end_map() {
    int c = parse_whitespace();
    if (c == '}') {
      eat();
      return {};
    }
    if (c == ',') return peek_error(trailing_comma);
    return peek_error(c < 0 ? eof_object : trailing_characters);
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = max_depth;
  bool colon_pending_ = false;
  std::uint64_t reads_ = 0;
};

}  // namespace

Result<void> read_text(std::string_view text, const std::function<Result<void>(Reader&)>& read) {
  TextReader reader(text);
  CORVANTIS_TRY(read(reader));
  return reader.end();
}

}  // namespace corvantis::json
