// Finding one member of an object's text without parsing the whole text.
#include <nlohmann/json.hpp>
#include <vector>

#include "json/byte_scan.h"
#include "json/reader.h"

namespace corvantis::json {

namespace {

// Follows the outline of JSON text (strings, brackets, scalars) without
// checking what values hold; used to find one member of a text that may fail
// to parse elsewhere, or that was cut short.
class Outline {
 public:
  explicit Outline(std::string_view text) : text_(text) {}

  bool at(char c) {
    space();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }

  // The text of the string literal here, quotes included.
  std::optional<std::string_view> string() {
    if (!at('"')) return std::nullopt;
    std::size_t start = pos_++;
    if (!skip_string_body()) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }

  // The text of the value here; nested values are skipped with an explicit
  // stack, so depth costs no recursion.
  std::optional<std::string_view> value() {
    space();
    std::size_t start = pos_;
    if (at('"')) return string();
    if (at('{') || at('[')) {
      std::vector<char> closers;
      do {
        char c = text_[pos_++];
        if (c == '"') {
          if (!skip_string_body()) return std::nullopt;
        } else if (c == '{' || c == '[') {
          closers.push_back(c == '{' ? '}' : ']');
        } else if (c == '}' || c == ']') {
          if (c != closers.back()) return std::nullopt;
          closers.pop_back();
        }
      } while (!closers.empty() && pos_ < text_.size());
      if (!closers.empty()) return std::nullopt;
      return text_.substr(start, pos_ - start);
    }
    while (pos_ < text_.size() && std::string_view(",:{}[]\" \t\r\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
    if (pos_ == start) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }

 private:
  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Past the closing quote of a string whose opening quote was just read.
  bool skip_string_body() {
    while (pos_ < text_.size()) {
      while (text_.size() - pos_ >= 8 && !detail::special_bytes(detail::load8(text_.data() + pos_))) pos_ += 8;
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') ++pos_;  // the escaped character
    }
    pos_ = text_.size();
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool names(std::string_view key_literal, std::string_view key) {
  std::string_view inner = key_literal.substr(1, key_literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto decoded = parse_value(key_literal);
  return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  Outline outline(text);
  std::optional<std::string_view> found;
  if (!outline.take('{') || outline.at('}')) return found;
  for (;;) {
    auto name = outline.string();
    if (!name || !outline.take(':')) return found;
    auto value = outline.value();
    if (!value) return found;
    if (names(*name, key)) found = value;
    if (!outline.take(',')) return found;
  }
}

}  // namespace corvantis::json
