// JSON bodies to dynamic messages and back, and metadata in both directions.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "grpc_exec/detail.h"
#include "json/writer.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec::detail {
namespace {

namespace pb = google::protobuf;

// Spans of JSON text already known to be valid.
std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  return i;
}

// The value that starts at `i` (after spaces); `i` moves past it.
std::string_view next_value(std::string_view text, std::size_t& i) {
  // On return `i` stands just after the value, on the comma, colon or closing bracket that
  // follows, or at the end of the text. Nothing is checked on the way, so callers must pass JSON
  // that a real reader has already accepted.
  i = skip_space(text, i);
  const std::size_t start = i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // An escape takes its next character with it, so the quote in `\"` does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      // A string at depth 0 is a whole value and is returned with both quotes. One inside a
      // container only ends here, and its brackets and commas were not counted.
      if (!in_string && depth == 0) return text.substr(start, ++i - start);
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 belongs to the container around this value, so `i` is left on
      // it for `items` to see.
      if (depth == 0) break;
      if (--depth == 0) return text.substr(start, ++i - start);
    } else if (depth == 0 && (c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      // A number, true, false or null has no closing mark of its own; the next separator or space
      // ends it.
      break;
    }
  }
  return text.substr(start, i - start);
}

// The elements of an array, or the keys and values of an object, in order.
std::vector<std::string_view> items(std::string_view container) {
  // The spans point into `container`, so they are good only while its text lives and stays
  // unchanged.
  std::vector<std::string_view> out;
  // Starting at 1 steps over the opening bracket.
  std::size_t i = skip_space(container, 1);
  while (i < container.size() && container[i] != ']' && container[i] != '}') {
    out.push_back(next_value(container, i));
    i = skip_space(container, i);
    // Comma and colon are treated alike, which is why an object comes out flat:
    // `{"a":1,"b":[2,3]}` gives `"a"`, `1`, `"b"`, `[2,3]`. Callers walk objects two spans at a
    // time, and keys still carry their quotes.
    if (i < container.size() && (container[i] == ',' || container[i] == ':')) i = skip_space(container, i + 1);
  }
  return out;
}

std::string key_of(std::string_view quoted) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  try {
    return nlohmann::json::parse(quoted).get<std::string>();
  } catch (const std::exception&) {
    return {};  // no field has such a name
  }
}

// The well-known types whose JSON form is not an object of their fields.
bool has_own_json_form(const pb::Descriptor& type) {
  // Any counts here too, as do Timestamp, Struct and the wrappers, so code that must look inside
  // an Any has to test for it separately.
  return type.well_known_type() != pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED;
}

// Both spellings are accepted: a field user_id answers to userId and to user_id. Extensions are
// not among a type's own fields, so callers look them up on their own. Null means the key is
// unknown.
const pb::FieldDescriptor* field_named(const pb::Descriptor& type, const std::string& key) {
  for (int i = 0; i < type.field_count(); ++i) {
    const auto* field = type.field(i);
    if (field->json_name() == key || field->name() == key) return field;
  }
  return nullptr;
}

// Where a group or an extension stands in a message being read: the fields
// (with element index or map key) that lead to the message that holds it.
struct Step {
  const pb::FieldDescriptor* field;
  int index = -1;   // a repeated field's element
  std::string key;  // a map's entry
};
// `path` leads to the message that holds the field, and `field` itself is not part of it. `value`
// is a view into the JSON being sorted, so asides must be used before that text goes away.
struct Aside {
  std::vector<Step> path;
  const pb::FieldDescriptor* field;
  std::string_view value;
};

// Protobuf's converter reads JSON by type names alone: it skips unknown enum
// names along with unknown keys, and knows neither groups nor extensions.
// So unknown keys are taken out of the text here, and groups and extensions
// set aside to be read on their own, and the converter reads the rest with
// unknown names refused.
class JsonSorter {
 public:
  explicit JsonSorter(const Schema& schema) : schema_(schema) {}
  // Filled by `message` in the order of the text; `read_message` sets them once the rest of the
  // message has been built.
  std::vector<Aside> asides;

  // Appends the text of `value` as `type` reads it, without what is set aside.
  // Inside an Any, "@type" is kept and nothing is set aside: the converter
  // reads the Any whole.
  void message(const pb::Descriptor& type, std::string_view value, bool inside_any, std::string& out,
               bool any_content = false) {
    // Values that are not objects, such as null or a misplaced number, are copied as they stand,
    // so the converter is the one to accept or refuse them.
    if (value.empty() || value.front() != '{' || has_own_json_form(type)) {
      if (type.well_known_type() == pb::Descriptor::WELLKNOWNTYPE_ANY) return any(value, out);
      out += value;
      return;
    }
    const auto members = items(value);
    out += '{';
    bool first = true;
    // Keys and values alternate in `members`; `m + 1` keeps a key without a value from being read
    // past the end.
    for (std::size_t m = 0; m + 1 < members.size(); m += 2) {
      const std::string key = key_of(members[m]);
      const auto text = members[m + 1];
      const pb::FieldDescriptor* field = field_named(type, key);
      // An extension is written as its full name in brackets, as in `[pkg.ext]`. The length test
      // leaves out `[]`, which holds no name.
      if (field == nullptr && key.size() > 2 && key.front() == '[' && key.back() == ']') {
        field = schema_.pool->FindExtensionByName(key.substr(1, key.size() - 2));
        // An extension of some other message type is treated like any unknown key.
        if (field != nullptr && field->containing_type() != &type) field = nullptr;
      }
      // Unknown keys are dropped here without an error: with a single field a, `{"a":1,"x":2}`
      // goes on as `{"a":1}`.
      if (field == nullptr && !(any_content && key == "@type")) continue;
      if (field != nullptr && !inside_any && (field->is_extension() || field->type() == pb::FieldDescriptor::TYPE_GROUP)) {
        // A null means the field is not set, so there is nothing to read later, but the key must
        // still stay out of the converter's text.
        if (text != "null") asides.push_back({path_, field, text});
        continue;
      }
      // The comma depends on what was written, not on `m`, because earlier members may have been
      // dropped or set aside.
      if (!first) out += ',';
      first = false;
      out += members[m];
      out += ':';
      if (field == nullptr) out += text;
      else value_of(*field, text, inside_any, out);
    }
    out += '}';
  }

 private:
  void value_of(const pb::FieldDescriptor& field, std::string_view text, bool inside_any, std::string& out) {
    // Scalars, arrays of scalars and messages given as null or as a string hold no keys to sort,
    // so their text is copied whole.
    if (field.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || text.empty() || (text.front() != '{' && text.front() != '[')) {
      out += text;
      return;
    }
    const auto* element = field.message_type();
    // While `message` runs, `path_` must name exactly the item being read, since that is what it
    // copies into an aside; the step is pushed before and popped after.
    auto one = [&](std::string_view item, Step step) {
      path_.push_back(std::move(step));
      message(*element, item, inside_any, out);
      path_.pop_back();
    };
    // A map is a repeated field of entry messages to protobuf but an object in JSON, so its keys
    // are data. They are kept as they are, and only the values are sorted.
    if (field.is_map() && text.front() == '{') {
      const auto* value_field = element->map_value();
      const auto entries = items(text);
      out += '{';
      for (std::size_t m = 0; m + 1 < entries.size(); m += 2) {
        if (m > 0) out += ',';
        out += entries[m];
        out += ':';
        if (value_field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          out += entries[m + 1];
          continue;
        }
        // The key is stored decoded, because `message_at` compares it with the entry's key as
        // plain text.
        path_.push_back({&field, -1, key_of(entries[m])});
        message(*value_field->message_type(), entries[m + 1], inside_any, out);
        path_.pop_back();
      }
      out += '}';
    } else if (field.is_repeated() && text.front() == '[') {
      const auto elements = items(text);
      out += '[';
      // An element stays in the array even if sorting leaves it as `{}`, so the index kept in the
      // step still fits the built message.
      for (std::size_t e = 0; e < elements.size(); ++e) {
        if (e > 0) out += ',';
        one(elements[e], {&field, static_cast<int>(e), {}});
      }
      out += ']';
    } else {
      // A single message comes this way, and so does a ListValue field written as an array, which
      // `message` then copies whole.
      one(text, {&field, -1, {}});
    }
  }

  // An Any's content is read as its packed type, where the pool has it;
  // groups and extensions inside it stay where they are.
  void any(std::string_view value, std::string& out) {
    const pb::Descriptor* packed = nullptr;
    if (!value.empty() && value.front() == '{') {
      const auto members = items(value);
      for (std::size_t m = 0; m + 1 < members.size(); m += 2) {
        // "@type" may stand anywhere in the object, so all members are looked at; if it is
        // repeated, the last one decides.
        if (key_of(members[m]) != "@type" || members[m + 1].front() != '"') continue;
        const std::string url = key_of(members[m + 1]);
        // The type name follows the last slash: host/pkg.Msg gives pkg.Msg. Without a slash
        // `rfind` gives npos, and adding 1 wraps to 0, which keeps the whole text.
        packed = schema_.pool->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
      }
    }
    // A type the pool lacks cannot be sorted, and a packed well-known type has no object of fields
    // to sort, so both go on untouched.
    if (packed == nullptr || has_own_json_form(*packed)) {
      out += value;
      return;
    }
    // The last argument lets "@type" through at this level only; deeper messages do not inherit
    // it, while `inside_any` is handed all the way down.
    message(*packed, value, true, out, true);
  }

  const Schema& schema_;
  // The steps from the root to the message being sorted. Pushes and pops are paired, so it is
  // empty again when the outermost call ends.
  std::vector<Step> path_;
};

// Capitals are refused too, so a key has to be lowered before this test. An empty key passes, so
// the caller must rule that out.
bool is_grpc_key(std::string_view key) {
  for (unsigned char c : key) {
    // gRPC aborts the process on any other key byte.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// Tabs, line breaks and bytes above ASCII all fail; an empty value passes.
bool is_grpc_text_value(std::string_view value) {
  for (unsigned char c : value) {
    // gRPC aborts the process on any other byte in a text value.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The JSON printer opens every Any and starts its own depth count inside
// it, so a chain of Anys recurses without bound: deeper answers are refused.
constexpr int max_json_nesting = 128;

// Whether the message of `type` read from `in` nests deeper than `budget`
// levels, counting each Any's content as a level below it. Reads the wire
// form in place; malformed input is left for the printer to report.
bool nests_deeper(const Schema& schema, const google::protobuf::Descriptor* type, google::protobuf::io::CodedInputStream& in,
                  std::string_view bytes, int budget) {
  using google::protobuf::internal::WireFormatLite;
  // Each level hands down one less, so with a budget of 128 a chain of 128 messages passes and the
  // 129th is refused. Testing before reading also bounds this function's own recursion.
  if (budget <= 0) return true;
  const bool is_any = type->full_name() == "google.protobuf.Any";
  std::string_view url;
  std::string_view value;
  // `ReadTag` gives 0 at the end of the input and also on a bad tag, so both end the loop.
  while (std::uint32_t tag = in.ReadTag()) {
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const auto wire_type = WireFormatLite::GetTagWireType(tag);
    const auto* field = type->FindFieldByNumber(number);
    if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) return false;  // the end of a group being read
    if (wire_type == WireFormatLite::WIRETYPE_START_GROUP && field != nullptr &&
        field->type() == google::protobuf::FieldDescriptor::TYPE_GROUP) {
      // A group has no length in front, only an end tag, so the call reads on in the same stream
      // over the same `bytes`, returns at that tag, and the loop goes on behind it.
      if (nests_deeper(schema, field->message_type(), in, bytes, budget - 1)) return true;
      continue;
    }
    if (wire_type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      // Numbers hold no levels. A group the type does not know is skipped whole here as well.
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size)) return false;
    // The position counts from the start of `bytes`, because the stream was built over exactly
    // those bytes; that holds inside groups too, as they share both.
    const auto start = static_cast<std::size_t>(in.CurrentPosition());
    // Checked before the slice is cut. Subtracting on the right avoids the overflow that `start +
    // size` could run into with a made-up length.
    if (size > bytes.size() - start) return false;
    const auto slice = bytes.substr(start, size);
    if (is_any) {
      // The parts of an Any may come in either order, so they are remembered and opened after the
      // loop. A repeated field replaces the earlier one, as it does when protobuf parses.
      if (number == 1) url = slice;
      if (number == 2) value = slice;
    } else if (field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
      // The submessage gets a stream of its own, so the outer one has not moved and still has to
      // skip it below. Map entries are messages as well, so a message in a map costs two levels,
      // one for the entry and one for the value.
      google::protobuf::io::CodedInputStream inner(reinterpret_cast<const std::uint8_t*>(slice.data()),
                                                   static_cast<int>(slice.size()));
      if (nests_deeper(schema, field->message_type(), inner, slice, budget - 1)) return true;
    }
    if (!in.Skip(static_cast<int>(size))) return false;
  }
  if (!is_any || url.empty()) return false;
  const auto* content = schema.pool->FindMessageTypeByName(std::string(url.substr(url.rfind('/') + 1)));
  if (content == nullptr) return false;
  google::protobuf::io::CodedInputStream inner(reinterpret_cast<const std::uint8_t*>(value.data()),
                                               static_cast<int>(value.size()));
  return nests_deeper(schema, content, inner, value, budget - 1);
}

}  // namespace

// The prototype stays with the factory; the caller owns only the new, empty message made from it.
std::unique_ptr<google::protobuf::Message> Schema::make(const google::protobuf::Descriptor* type) const {
  return std::unique_ptr<google::protobuf::Message>(factory->GetPrototype(type)->New());
}

namespace {

// Declared ahead because `set_aside` reads nested messages with it, and it calls `set_aside` in
// turn.
Result<MessagePtr> read_message(const Schema& schema, const pb::Descriptor& type, std::string_view text);

// A number or numeric text as an integer of the field's range; JSON numbers
// with an integral value count.
template <class T>
std::optional<T> integer_value(const nlohmann::json& value) {
  auto invalid = [] { return std::optional<T>(); };
  // The JSON library calls non-negative whole numbers unsigned, and they answer to
  // `is_number_integer` as well, so this test has to come first for values above the int64 maximum
  // to be read rightly.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid();
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    // For an unsigned `T` the minimum is 0, which refuses negatives. The upper bound is compared
    // as uint64, since the uint64 maximum would turn into -1 as an int64.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return invalid();
    }
    return static_cast<T>(i);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The upper limit is the maximum plus one, a power of two that a double holds exactly:
    // 2147483648 for int32. The int64 maximum itself would round up to 2^63, and a plain "greater
    // than" would let 2^63 through. So 1.0 and 1e3 are taken, and 1.5 is refused.
    if (d != std::floor(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
      return invalid();
    }
    return static_cast<T>(d);
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    T out{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text has to be the number: "12" is read, while "12a", " 12" and "1e3" are refused,
    // as is a value out of the range of `T`.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return invalid();
    return out;
  }
  return invalid();
}

std::optional<double> floating_value(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // JSON has no numbers for these three, so they travel as strings; `number_text` writes the
    // same spellings.
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double out = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // A number too large for a double, such as "1e999", comes back with an error and is refused
    // rather than turned into infinity.
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return out;
  }
  return std::nullopt;
}

// One value of a field that is not a message, read as the JSON mapping
// reads it, and set (or added, for a repeated field) on `message`.
Result<void> set_scalar(Message& message, const pb::FieldDescriptor& field, std::string_view text) {
  using F = pb::FieldDescriptor;
  const std::string shown = std::string(text) + " for " + field.full_name();
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return fail("invalid value " + shown);  // our reader took it already; no exception leaves here
  }
  const auto* reflection = message.GetReflection();
  // For a repeated field this is called once per element and appends; setting would need an index
  // that exists already.
  const bool add = field.is_repeated();
  using R = pb::Reflection;
  // Sets the value read, or adds it to a repeated field.
  auto put = [&](auto read, auto set, auto append) -> Result<void> {
    if (!read) return fail("invalid value " + shown);
    (reflection->*(add ? append : set))(&message, &field, *read);
    return {};
  };
  auto as_float = [](std::optional<double> v) { return v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt; };
  switch (field.cpp_type()) {
    case F::CPPTYPE_INT32: return put(integer_value<std::int32_t>(value), &R::SetInt32, &R::AddInt32);
    case F::CPPTYPE_INT64: return put(integer_value<std::int64_t>(value), &R::SetInt64, &R::AddInt64);
    case F::CPPTYPE_UINT32: return put(integer_value<std::uint32_t>(value), &R::SetUInt32, &R::AddUInt32);
    case F::CPPTYPE_UINT64: return put(integer_value<std::uint64_t>(value), &R::SetUInt64, &R::AddUInt64);
    case F::CPPTYPE_DOUBLE: return put(floating_value(value), &R::SetDouble, &R::AddDouble);
    case F::CPPTYPE_FLOAT: return put(as_float(floating_value(value)), &R::SetFloat, &R::AddFloat);
    case F::CPPTYPE_BOOL:
      // Only true and false themselves count; 1 or "true" is refused.
      return put(value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt, &R::SetBool, &R::AddBool);
    case F::CPPTYPE_STRING: {
      if (!value.is_string()) return fail("invalid value " + shown);
      std::string bytes = value.get<std::string>();
      if (field.type() == F::TYPE_BYTES) {
        // Either base64 alphabet, padding optional.
        for (char& c : bytes) c = c == '-' ? '+' : c == '_' ? '/' : c;
        while (bytes.size() % 4 != 0) bytes += '=';
        // The text now uses the standard alphabet and its length is a multiple of four: `-_8`
        // arrives here as `+/8=`.
        auto decoded = text::base64_decode(bytes);
        if (!decoded) return fail("invalid value " + shown);
        bytes = std::move(*decoded);
      }
      add ? reflection->AddString(&message, &field, std::move(bytes))
          : reflection->SetString(&message, &field, std::move(bytes));
      return {};
    }
    // An enum is given by name or by number, and the value has to be declared: an unknown number
    // is refused just like an unknown name.
    case F::CPPTYPE_ENUM: {
      const pb::EnumValueDescriptor* e = nullptr;
      if (value.is_string()) e = field.enum_type()->FindValueByName(value.get<std::string>());
      else if (value.is_number_integer()) e = field.enum_type()->FindValueByNumber(value.get<int>());
      if (e == nullptr) return fail("invalid value " + std::string(text) + " for type " + field.enum_type()->full_name());
      add ? reflection->AddEnum(&message, &field, e) : reflection->SetEnum(&message, &field, e);
      return {};
    }
    // Messages do not belong here; `set_aside` sends them to `read_message`, and one that came
    // anyway would end in the failure below.
    case F::CPPTYPE_MESSAGE:
      break;
  }
  return fail("invalid value " + shown);
}

// A map entry's key as text: a string key as it is, a number or bool as JSON writes it.
std::string map_key_text(const Message& entry) {
  // `entry` must be a map entry message, the form in which reflection shows a map's pairs. Its
  // text has to match a decoded JSON key, so an int32 key 7 gives 7 and a bool key gives true.
  const auto* key = entry.GetDescriptor()->map_key();
  const auto* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: return r->GetString(entry, key);
    case pb::FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(entry, key));
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(entry, key));
    case pb::FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(entry, key));
    case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(entry, key));
    case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(entry, key) ? "true" : "false";
    // Protobuf allows no other kinds of map key.
    default: return {};
  }
}

// The message at the end of `path`, below `root`.
Message* message_at(const Schema& schema, Message& root, const std::vector<Step>& path) {
  Message* at = &root;
  for (const auto& step : path) {
    const auto* reflection = at->GetReflection();
    if (step.field->is_map()) {
      Message* entry = nullptr;
      // Reflection offers map entries only by position, so the key is found by walking them; the
      // first match is used.
      for (int i = 0; i < reflection->FieldSize(*at, step.field) && entry == nullptr; ++i) {
        auto* candidate = reflection->MutableRepeatedMessage(at, step.field, i);
        if (map_key_text(*candidate) == step.key) entry = candidate;
      }
      // The caller turns null into an error, so a value set aside is not lost silently.
      if (entry == nullptr) return nullptr;
      at = entry->GetReflection()->MutableMessage(entry, entry->GetDescriptor()->map_value(), schema.factory.get());
    } else if (step.field->is_repeated()) {
      at = reflection->MutableRepeatedMessage(at, step.field, step.index);
    } else {
      // A message not present yet is created here.
      at = reflection->MutableMessage(at, step.field, schema.factory.get());
    }
  }
  return at;
}

// A group or an extension, read on its own and set where it stands.
Result<void> set_aside(const Schema& schema, Message& root, const Aside& aside) {
  // Looked up afresh for each aside.
  Message* at = message_at(schema, root, aside.path);
  if (at == nullptr) return fail(aside.field->full_name() + ": the map entry that holds it was not read");
  const auto& field = *aside.field;
  std::vector<std::string_view> values{aside.value};
  if (field.is_repeated()) {
    // A repeated field must come as an array; its elements are then handled one by one, and an
    // empty array sets nothing.
    if (aside.value.front() != '[') return fail("invalid value " + std::string(aside.value) + " for " + field.full_name());
    values = items(aside.value);
  }
  const auto* reflection = at->GetReflection();
  for (auto value : values) {
    if (field.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      CORVANTIS_TRY(set_scalar(*at, field, value));
      continue;
    }
    // A nested message gets its own sorter, so groups and extensions inside it are set aside and
    // put in place relative to it, not to `root`.
    auto read = read_message(schema, *field.message_type(), value);
    if (!read) return std::move(read).failure();
    auto* target = field.is_repeated() ? reflection->AddMessage(at, &field, schema.factory.get())
                                       : reflection->MutableMessage(at, &field, schema.factory.get());
    // The value is merged in, not assigned: if the same key stood twice in the JSON, a single
    // message ends up with the fields of both.
    target->MergeFrom(**read);
  }
  return {};
}

Result<MessagePtr> read_message(const Schema& schema, const pb::Descriptor& type, std::string_view text) {
  JsonSorter sorter(schema);
  std::string sorted;
  sorter.message(type, text::trim(text), false, sorted);
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;  // unknown keys are gone; unknown enum names are refused
  std::string binary;
  // The converter looks types up by URL, so the full name needs the prefix in front.
  auto status = pb::util::JsonToBinaryString(schema.resolver.get(), std::string(type_url_prefix) + "/" + type.full_name(),
                                             pb::StringPiece(sorted.data(), sorted.size()), &binary, options);
  if (!status.ok()) return fail(std::string(status.message()));
  auto message = schema.make(&type);
  // Parsing also fails when a required field is missing, not only on malformed bytes.
  if (!message->ParseFromString(binary)) return fail("the message could not be built");
  // This has to come last: the paths lead through map entries and array elements that exist only
  // once the converted part has been parsed.
  for (const auto& aside : sorter.asides) CORVANTIS_TRY(set_aside(schema, *message, aside));
  return message;
}

}  // namespace

// Checks the whole text first and converts it second. `items` and `next_value` trust their input,
// so this check is what makes it fit for them.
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
  if (auto valid = json::read_text(text, nested); !valid) {
    return fail(prefix + valid.error());
  }
  auto message = read_message(schema, *type, text);
  if (!message) return fail(prefix + message.error());
  return message;
}

Result<std::vector<MessagePtr>> input_messages(const Schema& schema, std::string_view body_json,
                                               const google::protobuf::MethodDescriptor& method) {
  std::string_view text = text::trim(body_json);
  // An empty body stands for a message with nothing set.
  if (text.empty()) text = "{}";
  std::vector<std::string_view> elements{text};
  // Only a client-streaming method can take several messages, so for others an array stays one
  // value and goes through as it is. A streaming body that is not an array is one message.
  if (method.client_streaming() && text.front() == '[') {
    // The array is checked in full before `items` cuts it, as `items` relies on valid text.
    auto valid = json::read_text(text, [](json::Reader& in) {
      return in.sequence([](json::Reader& element) -> Result<void> {
        CORVANTIS_TRY(element.capture());
        return {};
      });
    });
    if (!valid) return fail("Could not parse the gRPC message array: " + valid.error());
    // The array `[]` gives no elements, and so no messages and no error.
    elements = items(text);
  }
  std::vector<MessagePtr> messages;
  for (auto element : elements) {
    auto message = message_from_json(schema, method.input_type(), element);
    // The first bad element fails the whole input; messages already read are dropped.
    if (!message) return std::move(message).failure();
    messages.push_back(std::move(*message));
  }
  return messages;
}

// Walks the text once and adds line breaks and two spaces per level. It expects valid JSON without
// whitespace, as `compact_json` produces, since spaces already there would be copied along.
std::string pretty_json(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int indent = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
  };
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      // Both characters of an escape are copied together, so an escaped quote does not end the
      // string and let its commas and braces be laid out as structure.
      if (c == '\\' && i + 1 < compact.size()) out += compact[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        // Empty containers stay on one line as `{}` or `[]`; the closing bracket is consumed here
        // so that it does not lower the indent below.
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out += c;
          out += compact[++i];
        } else {
          out += c;
          ++indent;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --indent;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// `bytes`, when the caller has them, are the message already serialized.
Result<std::string> compact_json(const Schema& schema, const Message& message, bool emit_default_values,
                                 const std::string* bytes = nullptr);

std::string number_text(double value) {
  if (std::isnan(value)) return "\"NaN\"";
  if (std::isinf(value)) return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  char buffer[32];
  // Without a precision, `to_chars` gives the shortest text that reads back as the same double.
  // That is at most 24 characters, so the buffer cannot overflow.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// One value of a field as the JSON mapping writes it.
Result<std::string> value_json(const Schema& schema, const Message& message, const pb::FieldDescriptor& field,
                               int index, bool emit_default_values) {
  using F = pb::FieldDescriptor;
  const auto* r = message.GetReflection();
  // An index of -1 stands for a field that is not repeated.
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case F::CPPTYPE_INT32: return std::to_string(repeated ? r->GetRepeatedInt32(message, &field, index) : r->GetInt32(message, &field));
    case F::CPPTYPE_UINT32: return std::to_string(repeated ? r->GetRepeatedUInt32(message, &field, index) : r->GetUInt32(message, &field));
    // 64-bit integers are quoted, because readers that keep numbers as doubles lose digits above
    // 2^53.
    case F::CPPTYPE_INT64: return "\"" + std::to_string(repeated ? r->GetRepeatedInt64(message, &field, index) : r->GetInt64(message, &field)) + "\"";
    case F::CPPTYPE_UINT64: return "\"" + std::to_string(repeated ? r->GetRepeatedUInt64(message, &field, index) : r->GetUInt64(message, &field)) + "\"";
    case F::CPPTYPE_DOUBLE: return number_text(repeated ? r->GetRepeatedDouble(message, &field, index) : r->GetDouble(message, &field));
    case F::CPPTYPE_FLOAT: {
      // Floats are written from the float itself: 0.1f gives 0.1, while widening it to double
      // first would give 0.10000000149011612.
      const float f = repeated ? r->GetRepeatedFloat(message, &field, index) : r->GetFloat(message, &field);
      if (std::isnan(f) || std::isinf(f)) return number_text(f);
      char buffer[32];
      return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, f).ptr);
    }
    case F::CPPTYPE_BOOL: return std::string((repeated ? r->GetRepeatedBool(message, &field, index) : r->GetBool(message, &field)) ? "true" : "false");
    case F::CPPTYPE_STRING: {
      std::string value = repeated ? r->GetRepeatedString(message, &field, index) : r->GetString(message, &field);
      std::string out;
      // Quoted output must be valid UTF-8, so bytes go out as base64 and text has broken sequences
      // replaced.
      json::append_quoted(out, field.type() == F::TYPE_BYTES ? text::base64_encode(value) : text::lossy_utf8(value));
      return out;
    }
    case F::CPPTYPE_ENUM: {
      const int number = repeated ? r->GetRepeatedEnumValue(message, &field, index) : r->GetEnumValue(message, &field);
      const auto* value = field.enum_type()->FindValueByNumber(number);
      // A number the enum does not declare has no name and is written as a bare number.
      return value != nullptr ? "\"" + value->name() + "\"" : std::to_string(number);
    }
    case F::CPPTYPE_MESSAGE:
      // Calls back into the full printer, so groups and extensions inside this message are handled
      // there.
      return compact_json(schema, repeated ? r->GetRepeatedMessage(message, &field, index) : r->GetMessage(message, &field),
                          emit_default_values);
  }
  return std::string("null");
}

// The counterpart of `Aside` for printing. The value is an owned string, as the field it came from
// is cleared from the message right after; `key` is the member name it gets in the JSON.
struct Written {
  std::vector<Step> path;
  std::string key;
  std::string value;
};

// Takes groups and extensions out of `message` and what it holds, written
// as JSON, for the converter to print the rest.
Result<void> take_out(const Schema& schema, Message& message, std::vector<Step>& path, bool emit_default_values,
                      std::vector<Written>& out) {
  const auto* r = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // Lists only fields that are set, extensions included. The list is a copy, so clearing fields
  // inside the loop does not disturb it.
  r->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->is_extension() || field->type() == pb::FieldDescriptor::TYPE_GROUP) {
      std::string value;
      if (field->is_repeated()) {
        value = "[";
        for (int i = 0; i < r->FieldSize(message, field); ++i) {
          auto item = value_json(schema, message, *field, i, emit_default_values);
          if (!item) return std::move(item).failure();
          value += (i > 0 ? "," : "") + *item;
        }
        value += "]";
      } else {
        auto item = value_json(schema, message, *field, -1, emit_default_values);
        if (!item) return std::move(item).failure();
        value = std::move(*item);
      }
      // The current path is copied, since `path` goes on changing. An extension is named by its
      // bracketed full name, the form `JsonSorter` looks for when reading.
      out.push_back({path, field->is_extension() ? "[" + field->full_name() + "]" : field->json_name(), std::move(value)});
      r->ClearField(&message, field);
      // There is no descent into a field taken out; `value_json` has already written everything
      // below it.
      continue;
    }
    // Well-known types are left to the converter, so an Any is not opened here.
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || has_own_json_form(*field->message_type())) continue;
    if (field->is_map()) {
      const auto* value_field = field->message_type()->map_value();
      // A map of scalars cannot hold groups or extensions.
      if (value_field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      for (int i = 0; i < r->FieldSize(message, field); ++i) {
        auto* entry = r->MutableRepeatedMessage(&message, field, i);
        // The printer shows a string key as valid UTF-8.
        path.push_back({field, -1, text::lossy_utf8(map_key_text(*entry))});
        auto* value = entry->GetReflection()->MutableMessage(entry, value_field, schema.factory.get());
        CORVANTIS_TRY(take_out(schema, *value, path, emit_default_values, out));
        path.pop_back();
      }
    } else if (field->is_repeated()) {
      for (int i = 0; i < r->FieldSize(message, field); ++i) {
        // The index matches the element's place in the printed array, which is how `put_back`
        // finds it again.
        path.push_back({field, i, {}});
        CORVANTIS_TRY(take_out(schema, *r->MutableRepeatedMessage(&message, field, i), path, emit_default_values, out));
        path.pop_back();
      }
    } else {
      path.push_back({field, -1, {}});
      CORVANTIS_TRY(take_out(schema, *r->MutableMessage(&message, field), path, emit_default_values, out));
      path.pop_back();
    }
  }
  return {};
}

// The span of the member `key` of a compact object, or of its closing brace.
std::pair<std::size_t, std::size_t> member_span(std::string_view object, std::size_t at, const std::string& key) {
  std::size_t end = at;
  // `at` must be the position of the object's opening brace; `next_value` bounds the object, so
  // keys behind it are not searched.
  const auto members = items(next_value(object, end));
  for (std::size_t m = 0; m + 1 < members.size(); m += 2) {
    if (key_of(members[m]) == key) {
      // The spans all point into `object`, so subtracting the start turns one into an offset in
      // the whole text, not in the inner object.
      return {static_cast<std::size_t>(members[m + 1].data() - object.data()), members[m + 1].size()};
    }
  }
  // npos tells the caller that the object has no such member.
  return {std::string_view::npos, 0};
}

// Puts a written group or extension into the printed text where it stands.
void put_back(std::string& text, const Written& written) {
  // The walk starts at the root for each value, because earlier insertions have shifted the
  // offsets.
  std::size_t at = 0;
  for (const auto& step : written.path) {
    auto [start, size] = member_span(text, at, step.field->json_name());
    // If the printed text lacks a step of the path, the value is left out without an error.
    if (start == std::string_view::npos) return;
    if (step.field->is_map()) {
      // A map takes two lookups: the field's object first, then the entry's key inside it.
      std::tie(start, size) = member_span(text, start, step.key);
      if (start == std::string_view::npos) return;
    } else if (step.field->is_repeated()) {
      const auto elements = items(std::string_view(text).substr(start, size));
      if (step.index >= static_cast<int>(elements.size())) return;
      start = static_cast<std::size_t>(elements[static_cast<std::size_t>(step.index)].data() - text.data());
    }
    at = start;
  }
  auto [start, size] = member_span(text, at, written.key);
  if (start != std::string_view::npos) {
    text.replace(start, size, written.value);  // a default the converter printed
    return;
  }
  std::size_t i = at;
  // `next_value` is used only to measure the object; its last character is the closing brace, and
  // the new member goes right before it.
  const auto end = at + next_value(text, i).size() - 1;  // the closing brace
  // An empty object needs no comma: `{}` becomes `{"g":1}`, while `{"a":1}` becomes
  // `{"a":1,"g":2}`.
  std::string member = (text[end - 1] == '{' ? "" : ",");
  json::append_quoted(member, written.key);
  text.insert(end, member + ":" + written.value);
}

Result<std::string> compact_json(const Schema& schema, const Message& message, bool emit_default_values,
                                 const std::string* bytes) {
  pb::util::JsonPrintOptions options;
  // `pretty_json` adds its own layout and relies on getting none.
  options.add_whitespace = false;
  options.always_print_primitive_fields = emit_default_values;
  options.always_print_enums_as_ints = false;
  // `put_back` finds its way by `json_name`, so printing the original field names would make its
  // lookups fail.
  options.preserve_proto_field_names = false;
  // The converter knows neither groups nor extensions: a copy without them
  // is printed, and they are put back written here.
  std::vector<Written> written;
  MessagePtr rest;
  const Message* printed = &message;
  // The copy is made only for types marked as possibly holding such fields; others are printed
  // directly.
  if (schema.may_hold_groups_or_extensions.count(message.GetDescriptor())) {
    rest.reset(message.New());
    rest->CopyFrom(message);
    std::vector<Step> path;
    // Works on the copy, because it clears what it takes and the caller's message is const.
    CORVANTIS_TRY(take_out(schema, *rest, path, emit_default_values, written));
    printed = rest.get();
  }
  std::string own;
  // The caller's bytes describe the full message, so they fit only if that is what gets printed;
  // the reduced copy has to be serialized anew. `own` keeps that result alive for the call below.
  if (bytes == nullptr || printed != &message) bytes = &(own = printed->SerializeAsString());
  std::string compact;
  auto status = pb::util::BinaryToJsonString(schema.resolver.get(),
                                             std::string(type_url_prefix) + "/" + message.GetDescriptor()->full_name(),
                                             *bytes, &compact, options);
  if (!status.ok()) return fail(std::string(status.message()));
  // Done in the order of taking out, so members added to the same object keep their field order.
  for (const auto& w : written) put_back(compact, w);
  return compact;
}

}  // namespace

Result<std::string> message_to_json(const Schema& schema, const Message& message, bool emit_default_values) {
  // Serialized once, for both the depth check and the printing.
  const std::string binary = message.SerializeAsString();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(binary.data()),
                                            static_cast<int>(binary.size()));
  // This has to come before `compact_json`, whose printer would already be recursing through the
  // Anys.
  if (nests_deeper(schema, message.GetDescriptor(), in, binary, max_json_nesting)) {
    return fail("the message nests deeper than " + std::to_string(max_json_nesting) + " levels");
  }
  auto compact = compact_json(schema, message, emit_default_values, &binary);
  if (!compact) return std::move(compact).failure();
  return pretty_json(*compact);
}

Result<OutgoingMetadata> outgoing_metadata(const std::vector<HttpHeader>& metadata) {
  OutgoingMetadata out;
  for (const auto& entry : metadata) {
    std::string key(text::trim(entry.name));
    // An entry without a name is passed over, not reported.
    if (key.empty()) continue;
    // Lowered before the tests below, so X-Id is accepted as x-id and a name ending in -BIN counts
    // as binary.
    for (char& c : key) c = text::ascii::lower(c);
    const bool binary = key.ends_with("-bin");
    // Binary values may hold arbitrary bytes, so only their key is checked. One bad entry refuses
    // the whole list.
    if (!is_grpc_key(key) || (!binary && !is_grpc_text_value(entry.value))) {
      return fail("Invalid gRPC metadata " + text::quoted(key));
    }
    out.emplace_back(std::move(key), entry.value);
  }
  return out;
}

// Names may repeat in the multimap, and each entry becomes its own header, sorted by name.
std::vector<HttpHeader> headers_from_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  std::vector<HttpHeader> headers;
  for (const auto& [name_ref, value_ref] : metadata) {
    std::string_view name(name_ref.data(), name_ref.size());
    std::string_view value(value_ref.data(), value_ref.size());
    // These carry the outcome of the call, not metadata set by the application.
    if (name == "grpc-status" || name == "grpc-message" || name == "grpc-status-details-bin") continue;
    HttpHeader header{std::string(name), {}};
    if (name.ends_with("-bin")) {
      // gRPC hands binary values over already decoded.
      header.value = text::base64_encode(value);
    } else {
      // A text value with other bytes keeps its header but leaves the value empty, so the name
      // still shows. Tab is accepted here, though `is_grpc_text_value` refuses it for sending.
      bool printable = true;
      for (unsigned char c : value) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) printable = false;
      }
      if (printable) header.value = std::string(value);
    }
    headers.push_back(std::move(header));
  }
  return headers;
}

std::uint64_t metadata_size(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  constexpr std::uint64_t per_entry = 32;  // RFC 7541's overhead of one header field
  std::uint64_t size = 0;
  // For example, a name of 4 bytes with a value of 10 counts as 46. Summing in 64 bits leaves
  // ample room, and an empty map gives 0.
  for (const auto& [name, value] : metadata) size += name.size() + value.size() + per_entry;
  return size;
}

}  // namespace corvantis::grpc_exec::detail
