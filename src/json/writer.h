// Writing JSON: the text form, the value form and the pretty form.
//
//   - text form: compact JSON text written straight into one growing buffer,
//     members in the order the record declares them (command replies,
//     channel messages);
//   - value form: an nlohmann::json tree; its objects keep their keys in
//     ascending byte order, so printing it gives the sorted order the agent's
//     answers use;
//   - pretty form: the value form printed with a 2-space indent (settings files).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace corvantis::json {

// Compact JSON text. Commas and colons are placed by the writer: call key()
// before each member value inside an object.
class TextWriter {
 public:
  TextWriter& begin_object();
  TextWriter& end_object();
  TextWriter& begin_array();
  TextWriter& end_array();
  TextWriter& key(std::string_view key);
  TextWriter& string(std::string_view text);  // must be valid UTF-8
  // A string of base64 text: its alphabet needs no escapes, so a body of
  // many megabytes goes over in one copy, unscanned.
  TextWriter& base64_string(std::string_view base64);
  TextWriter& number(std::uint64_t n);
  TextWriter& number(std::int64_t n);
  TextWriter& number(double n);               // any form that reads back as the same double
  TextWriter& boolean(bool b);
  TextWriter& null();
  TextWriter& raw(std::string_view json);     // an already written JSON value

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void separate();
  TextWriter& open(char bracket);
  TextWriter& close(char bracket);
  TextWriter& scalar(std::string_view text);
  std::string out_;
  bool need_comma_ = false;
};

// Appends `text` as a JSON string literal (quotes included) to `out`.
void append_quoted(std::string& out, std::string_view text);
// How many bytes append_quoted adds for `text`.
std::size_t quoted_size(std::string_view text);

// The value form printed compactly (keys already sorted by the tree).
std::string to_text(const nlohmann::json& value);
// The value form printed with a 2-space indent.
std::string to_pretty_text(const nlohmann::json& value);

}  // namespace corvantis::json
