// The byte scanner under the text reader: white space, literals, numbers and
// strings of one JSON document, each failure with the place it arises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/messages.h"

namespace corvantis::json::detail {

// Containers nest at most this deep in a value that is read (skipped values
// are walked without recursion and have no limit).
inline constexpr int max_depth = 128;

inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";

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

class TextScanner {
 public:
  explicit TextScanner(std::string_view text) : s_(text.data()), n_(text.size()) {}

 protected:
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(s_[i_]) : -1; }
  int peek_or_null() const { return i_ < n_ ? static_cast<unsigned char>(s_[i_]) : 0; }
  int next() { return i_ < n_ ? static_cast<unsigned char>(s_[i_++]) : -1; }
  void eat() { ++i_; }
  std::string position_of(std::size_t index) const;
  // A failure caused by a byte already consumed, and one caused by the byte
  // only peeked at (named by its own column).
  Failure error(std::string_view code) const { return fail(std::string(code) + position_of(i_)); }
  Failure peek_error(std::string_view code) const;
  Failure fix(Failure failure) const;
  Result<void> enter();
  void leave() { ++depth_; }
  int parse_whitespace() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  Result<void> parse_ident(const char* rest);
  // The description of the value at hand, read whole, for a failure that
  // names it; or the syntax failure met while reading it.
  Failure peek_invalid_type(std::string_view expected);
  Result<std::uint64_t> parse_u64();
  Result<Number> parse_integer(bool positive);
  Result<Number> parse_number(bool positive, std::uint64_t significand);
  Result<double> parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before);
  Result<double> parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting);
  Result<double> parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent);
  Result<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent);
  Result<double> parse_long_integer(bool positive, std::uint64_t significand);
  // A number with a fraction or an exponent is its 64-bit significand scaled
  // by a power of ten in one rounded step. That is not always the nearest
  // double, but it is the one whose digits the sentences name.
  Result<double> from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);
  // Moves to the first quote, backslash or control byte at or after i_.
  void skip_to_escape();
  // A string whose opening quote is consumed: decoded into *out, or, with no
  // `out`, passed over (its escapes checked for their form only). Either way
  // its bytes must be UTF-8.
  Result<void> scan_str(std::string* out);
  Result<std::string> parse_str();
  Result<void> parse_escape(std::string& out);
  Result<void> parse_unicode_escape(std::string& out);
  Result<std::uint32_t> decode_hex_escape();
  Result<void> ignore_escape();
  Result<void> ignore_integer();
  // Any value, walked with an explicit stack so that depth costs no recursion.
  Result<void> ignore_value();

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = max_depth;
};

}  // namespace corvantis::json::detail
