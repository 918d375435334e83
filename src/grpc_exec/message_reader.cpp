// Request bodies: JSON text read into dynamic messages by their descriptors,
// by protobuf's JSON mapping as its own converter reads it. The converter
// itself reads only the flat well-known types here: it knows neither groups
// nor extensions, and it recurses and slows on deep values.
#include <google/protobuf/util/json_util.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "grpc_exec/detail.h"
#include "json/reader.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec::detail {
namespace {

namespace pb = google::protobuf;
using F = pb::FieldDescriptor;

// One value of a body that our reader has accepted: well formed, and nested
// no deeper than its limit, so building and walking it may recurse.
struct Member;
struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string_view raw;  // the value's own text
  std::string string;
  std::vector<Value> items;
  // Not pairs: clang refuses a pair of a type still being defined.
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Value value;
};

class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : s_(text) {}

  Value value() {
    space();
    Value v;
    const std::size_t start = i_;
    switch (s_[i_]) {
      case '{':
        v.kind = Value::Kind::object;
        ++i_;
        if (space() == '}') {
          ++i_;
          break;
        }
        for (;;) {
          space();
          std::string key = string();
          space();
          ++i_;  // the colon
          v.members.push_back({std::move(key), value()});
          if (s_[space_at()] == '}') break;
          ++i_;  // the comma
        }
        ++i_;
        break;
      case '[':
        v.kind = Value::Kind::array;
        ++i_;
        if (space() == ']') {
          ++i_;
          break;
        }
        for (;;) {
          v.items.push_back(value());
          if (s_[space_at()] == ']') break;
          ++i_;
        }
        ++i_;
        break;
      case '"':
        v.kind = Value::Kind::string;
        v.string = string();
        break;
      case 't': v.kind = Value::Kind::boolean; v.boolean = true; i_ += 4; break;
      case 'f': v.kind = Value::Kind::boolean; i_ += 5; break;
      case 'n': i_ += 4; break;
      default:
        v.kind = Value::Kind::number;
        while (i_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos) ++i_;
    }
    v.raw = s_.substr(start, i_ - start);
    return v;
  }

 private:
  char space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  std::size_t space_at() {
    space();
    return i_;
  }
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }
  // A string whose opening quote is at hand, decoded.
  std::string string() {
    std::string out;
    ++i_;
    for (;;) {
      const std::size_t run = s_.find_first_of("\"\\", i_);
      out.append(s_.substr(i_, run - i_));
      i_ = run + 1;
      if (s_[run] == '"') return out;
      const char e = s_[i_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default: out += e;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Numbers and numeric texts as the converter takes them, each conversion
// nullopt where it refuses.

// A JSON number: an integer text within 64 bits as that integer, anything
// else as the nearest double.
struct Number {
  bool integral = false;
  bool negative = false;
  std::uint64_t magnitude = 0;
  double value = 0;
};
std::optional<Number> number_of(std::string_view raw) {
  Number n;
  n.negative = raw.front() == '-';
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    const auto digits = raw.substr(n.negative ? 1 : 0);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
    if (error == std::errc() && end == digits.data() + digits.size() &&
        (!n.negative || n.magnitude <= std::uint64_t{1} << 63)) {
      n.integral = true;
      n.value = n.negative ? -static_cast<double>(n.magnitude) : static_cast<double>(n.magnitude);
      return n;
    }
  }
  n.value = std::strtod(std::string(raw).c_str(), nullptr);
  if (!std::isfinite(n.value)) return std::nullopt;
  return n;
}

template <class T>
std::optional<T> integer_from_number(const Number& n) {
  using L = std::numeric_limits<T>;
  if (n.integral) {
    if (n.negative) {
      if (n.magnitude == 0) return T{0};
      if (!L::is_signed || n.magnitude > static_cast<std::uint64_t>(L::max()) + 1) return std::nullopt;
      return static_cast<T>(-static_cast<std::int64_t>(n.magnitude - 1) - 1);
    }
    if (n.magnitude > static_cast<std::uint64_t>(L::max())) return std::nullopt;
    return static_cast<T>(n.magnitude);
  }
  const double d = n.value;
  if (d != std::trunc(d) || d < static_cast<double>(L::min()) || d >= std::ldexp(1.0, L::digits)) return std::nullopt;
  if (d == 0) return T{0};
  return static_cast<T>(d);
}

// Decimal digits with an optional sign, nothing else.
template <class T>
std::optional<T> integer_from_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || (negative && !std::numeric_limits<T>::is_signed)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative && magnitude > std::uint64_t{1} << 63) return std::nullopt;
  return integer_from_number<T>({true, negative, magnitude, 0});
}

std::optional<double> double_from_text(const std::string& text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  while (*end != '\0' && std::string_view(" \t\n\v\f\r").find(*end) != std::string_view::npos) ++end;
  if (*end != '\0' || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<bool> bool_from_text(std::string_view text) {
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return std::nullopt;
  for (const char* yes : {"true", "t", "yes", "y", "1"}) {
    if (text::ascii::iequals(text, yes)) return true;
  }
  for (const char* no : {"false", "f", "no", "n", "0"}) {
    if (text::ascii::iequals(text, no)) return false;
  }
  return std::nullopt;
}

// Either base64 alphabet, padding optional, no stray bits.
std::optional<std::string> bytes_from_text(std::string text) {
  const bool url_safe = text.find_first_of("-_") != std::string::npos;
  if (url_safe) {
    if (text.find_first_of("+/") != std::string::npos) return std::nullopt;
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (text.find('=') == std::string::npos && text.size() % 4 > 1) text.append(4 - text.size() % 4, '=');
  return text::base64_decode(text);
}

class BodyReader {
 public:
  BodyReader(const Schema& schema, std::string_view text) : schema_(schema), text_(text) {}

  Result<void> message(const Value& v, Message& out) {
    const auto& type = *out.GetDescriptor();
    switch (type.well_known_type()) {
      case pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED: break;
      case pb::Descriptor::WELLKNOWNTYPE_ANY: return any(v, out);
      case pb::Descriptor::WELLKNOWNTYPE_VALUE: return dynamic_value(v, out);
      case pb::Descriptor::WELLKNOWNTYPE_STRUCT: return structure(v, out);
      case pb::Descriptor::WELLKNOWNTYPE_LISTVALUE: return list(v, out);
      default: return flat_well_known(v, out);
    }
    if (v.kind != Value::Kind::object) return invalid(v, type.full_name());
    return members(v, out, false);
  }

 private:
  Result<void> members(const Value& object, Message& out, bool any_content) {
    const auto& type = *out.GetDescriptor();
    std::vector<const F*> oneof_set(static_cast<std::size_t>(type.oneof_decl_count()), nullptr);
    for (const auto& [key, value] : object.members) {
      const F* field = field_named(type, key);
      if (field == nullptr || (any_content && key == "@type")) continue;
      if (value.kind == Value::Kind::null && !takes_null(*field)) continue;
      path_.push_back(field->is_extension() ? "[" + field->full_name() + "]" : field->json_name());
      if (const auto* oneof = field->containing_oneof()) {
        auto& set = oneof_set[static_cast<std::size_t>(oneof->index())];
        if (set != nullptr) {
          return fail(at_path() + "the oneof " + oneof->name() + " is set twice, by " + set->json_name() + " and by " +
                      field->json_name() + position(value));
        }
        set = field;
      }
      CORVANTIS_TRY(member(*field, value, out));
      path_.pop_back();
    }
    return {};
  }

  const F* field_named(const pb::Descriptor& type, const std::string& key) const {
    for (int i = 0; i < type.field_count(); ++i) {
      const auto* field = type.field(i);
      if (field->json_name() == key || field->name() == key) return field;
    }
    if (key.size() > 2 && key.front() == '[' && key.back() == ']') {
      const auto* extension = schema_.pool->FindExtensionByName(key.substr(1, key.size() - 2));
      if (extension != nullptr && extension->containing_type() == &type) return extension;
    }
    return nullptr;
  }

  // A field whose values null sets instead of leaving unset.
  static bool takes_null(const F& field) {
    return field.message_type() != nullptr && field.message_type()->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_VALUE;
  }

  Result<void> member(const F& field, const Value& v, Message& out) {
    const auto* r = out.GetReflection();
    if (field.is_map()) {
      if (v.kind != Value::Kind::object) return invalid(v, "map");
      const auto& entry_type = *field.message_type();
      std::set<std::string_view> keys;
      for (const auto& [key, value] : v.members) {
        path_.push_back("[" + text::quoted(key) + "]");
        if (!keys.insert(key).second) return fail(at_path() + "the map key is given twice" + position(value));
        auto* entry = r->AddMessage(&out, &field, schema_.factory.get());
        CORVANTIS_TRY(map_key(*entry_type.map_key(), key, value, *entry));
        const auto& value_field = *entry_type.map_value();
        if (value.kind != Value::Kind::null || takes_null(value_field)) {
          CORVANTIS_TRY(element(value_field, value, *entry));
        } else if (value_field.message_type() != nullptr) {
          entry->GetReflection()->MutableMessage(entry, &value_field, schema_.factory.get());
        }
        path_.pop_back();
      }
      return {};
    }
    if (!field.is_repeated()) return element(field, v, out);
    return elements(field, v, out);
  }

  // A repeated field's values. One value stands for a list of itself, and
  // lists inside the list are read as its elements, as the converter reads them.
  Result<void> elements(const F& field, const Value& v, Message& out) {
    if (v.kind != Value::Kind::array) return element(field, v, out);
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      const auto& item = v.items[i];
      if (item.kind == Value::Kind::null && !takes_null(field)) continue;
      path_.push_back("[" + std::to_string(i) + "]");
      CORVANTIS_TRY(item.kind == Value::Kind::array ? elements(field, item, out) : element(field, item, out));
      path_.pop_back();
    }
    return {};
  }

  Result<void> map_key(const F& key_field, const std::string& key, const Value& v, Message& entry) {
    const auto* r = entry.GetReflection();
    auto put = [&](auto value, auto set) -> Result<void> {
      if (!value) return fail(at_path() + "invalid map key for type " + key_field.type_name() + position(v));
      (r->*set)(&entry, &key_field, *value);
      return {};
    };
    using R = pb::Reflection;
    switch (key_field.cpp_type()) {
      case F::CPPTYPE_BOOL: return put(bool_from_text(key), &R::SetBool);
      case F::CPPTYPE_INT32: return put(integer_from_text<std::int32_t>(key), &R::SetInt32);
      case F::CPPTYPE_INT64: return put(integer_from_text<std::int64_t>(key), &R::SetInt64);
      case F::CPPTYPE_UINT32: return put(integer_from_text<std::uint32_t>(key), &R::SetUInt32);
      case F::CPPTYPE_UINT64: return put(integer_from_text<std::uint64_t>(key), &R::SetUInt64);
      default: return put(std::optional<std::string>(key), &R::SetString);  // only strings are left
    }
  }

  // One value of a field: set on a singular field, added to a repeated one.
  Result<void> element(const F& field, const Value& v, Message& out) {
    const auto* r = out.GetReflection();
    const bool add = field.is_repeated();
    auto put = [&](auto value, auto set, auto append) -> Result<void> {
      if (!value) return invalid(v, field.type_name());
      (r->*(add ? append : set))(&out, &field, *value);
      return {};
    };
    using R = pb::Reflection;
    const bool is_string = v.kind == Value::Kind::string;
    std::optional<Number> number;
    if (v.kind == Value::Kind::number) number = number_of(v.raw);
    auto integer = [&](auto zero) -> std::optional<decltype(zero)> {
      using T = decltype(zero);
      if (number) return integer_from_number<T>(*number);
      if (is_string) return integer_from_text<T>(v.string);
      return std::nullopt;
    };
    switch (field.cpp_type()) {
      case F::CPPTYPE_INT32: return put(integer(std::int32_t{}), &R::SetInt32, &R::AddInt32);
      case F::CPPTYPE_INT64: return put(integer(std::int64_t{}), &R::SetInt64, &R::AddInt64);
      case F::CPPTYPE_UINT32: return put(integer(std::uint32_t{}), &R::SetUInt32, &R::AddUInt32);
      case F::CPPTYPE_UINT64: return put(integer(std::uint64_t{}), &R::SetUInt64, &R::AddUInt64);
      case F::CPPTYPE_DOUBLE: {
        std::optional<double> d;
        if (number) d = number->value;
        else if (is_string) d = double_from_text(v.string);
        return put(d, &R::SetDouble, &R::AddDouble);
      }
      case F::CPPTYPE_FLOAT: {
        std::optional<float> f;
        constexpr double largest = std::numeric_limits<float>::max();
        if (number) {
          f = static_cast<float>(number->value);
          if (std::isinf(*f)) f.reset();
        } else if (is_string) {
          auto d = double_from_text(v.string);
          if (d && (std::isnan(*d) || std::isinf(*d) || std::fabs(*d) <= largest)) f = static_cast<float>(*d);
        }
        return put(f, &R::SetFloat, &R::AddFloat);
      }
      case F::CPPTYPE_BOOL: {
        std::optional<bool> b;
        if (v.kind == Value::Kind::boolean) b = v.boolean;
        else if (is_string) b = bool_from_text(v.string);
        return put(b, &R::SetBool, &R::AddBool);
      }
      case F::CPPTYPE_STRING: {
        std::optional<std::string> s;
        if (is_string) s = field.type() == F::TYPE_BYTES ? bytes_from_text(v.string) : v.string;
        if (!s) return invalid(v, field.type_name());
        add ? r->AddString(&out, &field, std::move(*s)) : r->SetString(&out, &field, std::move(*s));
        return {};
      }
      case F::CPPTYPE_ENUM: {
        const auto& type = *field.enum_type();
        std::optional<int> n;
        if (is_string) {
          if (const auto* named = type.FindValueByName(v.string)) n = named->number();
          else if (auto given = integer_from_text<std::int32_t>(v.string); given && type.FindValueByNumber(*given)) n = given;
        } else if (number) {
          n = integer_from_number<std::int32_t>(*number);
        }
        if (!n) return invalid(v, type.full_name());
        add ? r->AddEnumValue(&out, &field, *n) : r->SetEnumValue(&out, &field, *n);
        return {};
      }
      case F::CPPTYPE_MESSAGE: {
        auto* sub = add ? r->AddMessage(&out, &field, schema_.factory.get())
                        : r->MutableMessage(&out, &field, schema_.factory.get());
        return message(v, *sub);
      }
    }
    return invalid(v, field.type_name());
  }

  Result<void> any(const Value& v, Message& out) {
    if (v.kind != Value::Kind::object) return invalid(v, "google.protobuf.Any");
    const Value* url = nullptr;
    const Value* content = nullptr;
    for (const auto& [key, value] : v.members) {
      if (key == "@type") url = &value;
      if (key == "value") content = &value;
    }
    if (url == nullptr) {
      if (v.members.empty()) return {};
      return fail(at_path() + "an Any needs its \"@type\"" + position(v));
    }
    if (url->kind != Value::Kind::string) return invalid(*url, "a type URL");
    const std::string prefix = std::string(type_url_prefix) + "/";
    const pb::Descriptor* packed_type = nullptr;
    if (url->string.starts_with(prefix)) packed_type = schema_.pool->FindMessageTypeByName(url->string.substr(prefix.size()));
    if (packed_type == nullptr) return fail(at_path() + "no message type for the type URL " + text::quoted(url->string) + position(*url));
    auto packed = schema_.make(packed_type);
    if (packed_type->well_known_type() != pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED) {
      if (content != nullptr) {
        path_.push_back("value");
        CORVANTIS_TRY(message(*content, *packed));
        path_.pop_back();
      }
    } else {
      CORVANTIS_TRY(members(v, *packed, true));
    }
    const auto& type = *out.GetDescriptor();
    const auto* r = out.GetReflection();
    r->SetString(&out, type.FindFieldByNumber(1), url->string);
    r->SetString(&out, type.FindFieldByNumber(2), packed->SerializeAsString());
    return {};
  }

  // google.protobuf.Value: whatever JSON value, by its kind.
  Result<void> dynamic_value(const Value& v, Message& out) {
    const auto& type = *out.GetDescriptor();
    const auto* r = out.GetReflection();
    switch (v.kind) {
      case Value::Kind::null: r->SetEnumValue(&out, type.FindFieldByName("null_value"), 0); return {};
      case Value::Kind::boolean: r->SetBool(&out, type.FindFieldByName("bool_value"), v.boolean); return {};
      case Value::Kind::number: {
        auto n = number_of(v.raw);
        if (!n) return invalid(v, "google.protobuf.Value");
        r->SetDouble(&out, type.FindFieldByName("number_value"), n->value);
        return {};
      }
      case Value::Kind::string: r->SetString(&out, type.FindFieldByName("string_value"), v.string); return {};
      case Value::Kind::array:
        return list(v, *r->MutableMessage(&out, type.FindFieldByName("list_value"), schema_.factory.get()));
      case Value::Kind::object:
        return structure(v, *r->MutableMessage(&out, type.FindFieldByName("struct_value"), schema_.factory.get()));
    }
    return {};
  }

  Result<void> structure(const Value& v, Message& out) {
    if (v.kind != Value::Kind::object) return invalid(v, "google.protobuf.Struct");
    return member(*out.GetDescriptor()->FindFieldByName("fields"), v, out);
  }

  Result<void> list(const Value& v, Message& out) {
    if (v.kind == Value::Kind::object) return members(v, out, false);  // as the converter takes it
    if (v.kind != Value::Kind::array) return invalid(v, "google.protobuf.ListValue");
    const auto* values = out.GetDescriptor()->FindFieldByName("values");
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      path_.push_back("[" + std::to_string(i) + "]");
      CORVANTIS_TRY(message(v.items[i], *out.GetReflection()->AddMessage(&out, values, schema_.factory.get())));
      path_.pop_back();
    }
    return {};
  }

  // Timestamp, Duration, FieldMask and the wrappers: flat, so the
  // converter reads them.
  Result<void> flat_well_known(const Value& v, Message& out) {
    const auto& type = *out.GetDescriptor();
    std::string binary;
    auto status = pb::util::JsonToBinaryString(schema_.resolver.get(), std::string(type_url_prefix) + "/" + type.full_name(),
                                               pb::StringPiece(v.raw.data(), v.raw.size()), &binary);
    if (!status.ok() || !out.MergeFromString(binary)) return invalid(v, type.full_name());
    return {};
  }

  std::string at_path() const { return path_.empty() ? std::string() : "(" + field_path(path_) + "): "; }

  std::string position(const Value& v) const {
    const auto at = static_cast<std::size_t>(v.raw.data() - text_.data());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < at; ++k) {
      if (text_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
  }

  Failure invalid(const Value& v, std::string_view type) const {
    std::string shown = v.kind == Value::Kind::object ? "{…}" : v.kind == Value::Kind::array ? "[…]" : std::string(v.raw);
    return fail(at_path() + "invalid value " + shown + " for type " + std::string(type) + position(v));
  }

  const Schema& schema_;
  std::string_view text_;
  std::vector<std::string> path_;
};

}  // namespace

std::string field_path(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& step : steps) {
    const bool subscript = step.size() > 1 && step.front() == '[' && (step[1] == '"' || text::ascii::is_digit(step[1]));
    if (!out.empty() && !subscript) out += '.';
    out += step;
  }
  return out;
}

std::unique_ptr<google::protobuf::Message> Schema::make(const google::protobuf::Descriptor* type) const {
  return std::unique_ptr<google::protobuf::Message>(factory->GetPrototype(type)->New());
}

Result<MessagePtr> message_from_json(const Schema& schema, const google::protobuf::Descriptor* type,
                                     std::string_view text) {
  const std::string prefix = "Could not parse the gRPC message JSON: ";
  // Our reader first: its depth limit, trailing-text rule and positions. A
  // captured value counts its levels, where a skipped one would not; nothing
  // below may recurse on deeper text.
  auto nested = [](json::Reader& in) -> Result<void> {
    CORVANTIS_TRY(in.capture());
    return {};
  };
  if (auto valid = json::read_text(text, nested); !valid) return fail(prefix + valid.error());
  const Value body = TreeBuilder(text).value();
  auto message = schema.make(type);
  if (auto read = BodyReader(schema, text).message(body, *message); !read) return fail(prefix + read.error());
  return message;
}

Result<std::vector<MessagePtr>> input_messages(const Schema& schema, std::string_view body_json,
                                               const google::protobuf::MethodDescriptor& method) {
  std::string_view text = text::trim(body_json);
  if (text.empty()) text = "{}";
  if (!method.client_streaming() || text.front() != '[') {
    auto message = message_from_json(schema, method.input_type(), text);
    if (!message) return std::move(message).failure();
    std::vector<MessagePtr> messages;
    messages.push_back(std::move(*message));
    return messages;
  }
  auto valid = json::read_text(text, [](json::Reader& in) {
    return in.sequence([](json::Reader& element) -> Result<void> {
      CORVANTIS_TRY(element.capture());
      return {};
    });
  });
  if (!valid) return fail("Could not parse the gRPC message array: " + valid.error());
  std::vector<MessagePtr> messages;
  for (const auto& element : TreeBuilder(text).value().items) {
    auto message = message_from_json(schema, method.input_type(), element.raw);
    if (!message) return std::move(message).failure();
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace corvantis::grpc_exec::detail
