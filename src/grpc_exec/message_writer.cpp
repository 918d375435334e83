// Response messages written as JSON by their descriptors, as protobuf's own
// converter writes them, with groups and extensions, which it does not know.
// The flat well-known types and Value, Struct and ListValue are left to the
// converter.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "grpc_exec/detail.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec::detail {
namespace {

namespace pb = google::protobuf;
using F = pb::FieldDescriptor;

// The converter opens every Any and starts its own depth count inside it,
// so a chain of Anys recurses without bound: deeper answers are refused.
constexpr int max_json_nesting = 128;

// Whether the message of `type` read from `in` nests deeper than `budget`
// levels, counting each Any's content as a level below it. Reads the wire
// form in place; malformed input is left for the writer to report.
bool nests_deeper(const Schema& schema, const pb::Descriptor* type, pb::io::CodedInputStream& in, std::string_view bytes,
                  int budget) {
  using pb::internal::WireFormatLite;
  if (budget <= 0) return true;
  const bool is_any = type->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_ANY;
  std::string_view url;
  std::string_view value;
  while (std::uint32_t tag = in.ReadTag()) {
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const auto wire_type = WireFormatLite::GetTagWireType(tag);
    const auto* field = type->FindFieldByNumber(number);
    // Extensions are written too, and may hold an Any chain of their own.
    if (field == nullptr && type->IsExtensionNumber(number)) field = schema.pool->FindExtensionByNumber(type, number);
    if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) return false;  // the end of a group being read
    if (wire_type == WireFormatLite::WIRETYPE_START_GROUP && field != nullptr && field->type() == F::TYPE_GROUP) {
      if (nests_deeper(schema, field->message_type(), in, bytes, budget - 1)) return true;
      continue;
    }
    if (wire_type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size)) return false;
    const auto start = static_cast<std::size_t>(in.CurrentPosition());
    if (size > bytes.size() - start) return false;
    const auto slice = bytes.substr(start, size);
    if (is_any) {
      if (number == 1) url = slice;
      if (number == 2) value = slice;
    } else if (field != nullptr && field->type() == F::TYPE_MESSAGE) {
      pb::io::CodedInputStream inner(reinterpret_cast<const std::uint8_t*>(slice.data()), static_cast<int>(slice.size()));
      if (nests_deeper(schema, field->message_type(), inner, slice, budget - 1)) return true;
    }
    if (!in.Skip(static_cast<int>(size))) return false;
  }
  if (!is_any || url.empty()) return false;
  const auto* content = schema.pool->FindMessageTypeByName(std::string(url.substr(url.rfind('/') + 1)));
  if (content == nullptr) return false;
  pb::io::CodedInputStream inner(reinterpret_cast<const std::uint8_t*>(value.data()), static_cast<int>(value.size()));
  return nests_deeper(schema, content, inner, value, budget - 1);
}

// Characters the converter writes as \u escapes besides the controls: those
// that JavaScript or HTML treat specially, and invisible formatting.
bool escaped(char32_t c) {
  return c < 0x20 || c == '<' || c == '>' || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x600 && c <= 0x603) ||
         c == 0x6dd || c == 0x70f || c == 0x17b4 || c == 0x17b5 || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x206a && c <= 0x206f) || c == 0xfeff ||
         (c >= 0xfff9 && c <= 0xfffb);
}

void append_string(std::string& out, std::string_view bytes) {
  out += '"';
  while (!bytes.empty()) {
    const auto step = text::decode_utf8(bytes);
    const char32_t c = step.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (escaped(c)) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
          out += buffer;
        } else if (step.valid) {
          out.append(bytes.substr(0, step.length));
        } else {
          text::append_utf8(out, c);
        }
    }
    bytes.remove_prefix(step.length);
  }
  out += '"';
}

// The shortest of 15 or 17 significant digits (9 or 6 for a float) that
// reads back as the same number, as the converter writes numbers.
void append_number(std::string& out, double value, bool single) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.*g", single ? 6 : 15, value);
  bool exact = false;
  if (single) {
    // A float's short form must read back without underflow too.
    errno = 0;
    exact = std::strtof(buffer, nullptr) == static_cast<float>(value) && errno == 0;
  } else {
    exact = std::strtod(buffer, nullptr) == value;
  }
  if (!exact) std::snprintf(buffer, sizeof buffer, "%.*g", single ? 9 : 17, value);
  out += buffer;
}

// Numbers that a closed enum field was given and its type lacks: protobuf
// keeps them among the unknown fields, and the converter still shows them.
std::vector<int> unknown_numbers(const Message& m, const F& field) {
  std::vector<int> out;
  if (field.enum_type() == nullptr || field.is_extension()) return out;
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const auto& entry = unknown.field(i);
    if (entry.number() == field.number() && entry.type() == pb::UnknownField::TYPE_VARINT) {
      out.push_back(static_cast<int>(entry.varint()));
    }
  }
  return out;
}

// A fraction of a second as the converter writes it: none, or 3, 6 or 9 digits.
void append_nanos(std::string& out, std::int32_t nanos) {
  if (nanos == 0) return;
  char buffer[16];
  if (nanos % 1000000 == 0) std::snprintf(buffer, sizeof buffer, ".%03d", nanos / 1000000);
  else if (nanos % 1000 == 0) std::snprintf(buffer, sizeof buffer, ".%06d", nanos / 1000);
  else std::snprintf(buffer, sizeof buffer, ".%09d", nanos);
  out += buffer;
}

// Ten thousand years either way, the range the converter writes.
constexpr std::int64_t max_duration_seconds = 315576000000;

bool append_duration(std::string& out, std::int64_t seconds, std::int32_t nanos) {
  if (seconds < -max_duration_seconds || seconds > max_duration_seconds || nanos <= -1000000000 || nanos >= 1000000000) {
    return false;
  }
  out += '"';
  if (seconds < 0 || nanos < 0) out += '-';
  out += std::to_string(seconds < 0 ? -seconds : seconds);
  append_nanos(out, nanos < 0 ? -nanos : nanos);
  out += "s\"";
  return true;
}

// Years 1 to 9999, in UTC.
bool append_timestamp(std::string& out, std::int64_t seconds, std::int32_t nanos) {
  constexpr std::int64_t first = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t last = 253402300799;   // 9999-12-31T23:59:59Z
  if (seconds < first || seconds > last || nanos < 0 || nanos >= 1000000000) return false;
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const std::int64_t in_day = seconds - days * 86400;
  // Days since 1970 to a civil date (Howard Hinnant's algorithm).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[64];  // room for any int, to keep the compiler sure
  std::snprintf(buffer, sizeof buffer, "\"%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day), static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                static_cast<int>(in_day % 60));
  out += buffer;
  append_nanos(out, nanos);
  out += "Z\"";
  return true;
}

class JsonWriter {
 public:
  JsonWriter(const Schema& schema, bool emit_default_values, std::uint64_t most)
      : schema_(schema), defaults_(emit_default_values), most_(most) {}

  // The text passed the bound; what is written so far stays as it is.
  bool past_most(const std::string& out) const { return out.size() > most_; }

  Result<void> message(const Message& m, std::string& out) {
    switch (m.GetDescriptor()->well_known_type()) {
      case pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED: break;
      case pb::Descriptor::WELLKNOWNTYPE_ANY: return any(m, out);
      default: return well_known(m, out);
    }
    out += '{';
    bool first = true;
    CORVANTIS_TRY(members(m, first, out));
    out += '}';
    return {};
  }

 private:
  // The fields that are written: those set, in field-number order. With
  // defaults, the converter's order: first, in declaration order, the fields
  // that always have a value and the messages written as JSON objects (those
  // when set); then what else is set, in field-number order.
  std::vector<const F*> written_fields(const Message& m) const {
    const auto* r = m.GetReflection();
    std::vector<const F*> set;
    r->ListFields(m, &set);
    const auto& type = *m.GetDescriptor();
    if (!defaults_) {
      for (int i = 0; i < type.field_count(); ++i) {
        const auto* field = type.field(i);
        if (std::find(set.begin(), set.end(), field) == set.end() && !unknown_numbers(m, *field).empty()) set.push_back(field);
      }
      std::stable_sort(set.begin(), set.end(), [](const F* a, const F* b) { return a->number() < b->number(); });
      return set;
    }
    auto in_place = [&](const F& field) {
      if (field.is_extension()) return false;
      if (field.is_repeated()) return true;
      const auto* message_type = field.message_type();
      if (message_type == nullptr) return field.containing_oneof() == nullptr;
      switch (message_type->well_known_type()) {
        case pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED:
        case pb::Descriptor::WELLKNOWNTYPE_ANY:
        case pb::Descriptor::WELLKNOWNTYPE_STRUCT: return true;
        case pb::Descriptor::WELLKNOWNTYPE_VALUE: {
          const auto& value = r->GetMessage(m, &field);
          return value.GetReflection()->HasField(value, message_type->FindFieldByName("struct_value"));
        }
        default: return false;
      }
    };
    std::vector<const F*> fields;
    for (int i = 0; i < type.field_count(); ++i) {
      const auto* field = type.field(i);
      if (in_place(*field) && (field->message_type() == nullptr || field->is_repeated() || r->HasField(m, field))) {
        fields.push_back(field);
      }
    }
    for (const auto* field : set) {
      if (!in_place(*field)) fields.push_back(field);
    }
    return fields;
  }

  Result<void> members(const Message& m, bool& first, std::string& out) {
    const auto* r = m.GetReflection();
    for (const auto* field : written_fields(m)) {
      CORVANTIS_TRY(room(out));
      if (!first) out += ',';
      first = false;
      const std::string key = field->is_extension() ? "[" + field->full_name() + "]" : field->json_name();
      append_string(out, key);
      out += ':';
      path_.push_back(key);
      if (field->is_map()) {
        out += '{';
        const auto* key_field = field->message_type()->map_key();
        const auto* value_field = field->message_type()->map_value();
        for (int i = 0; i < r->FieldSize(m, field); ++i) {
          CORVANTIS_TRY(room(out));
          const auto& entry = r->GetRepeatedMessage(m, field, i);
          if (i > 0) out += ',';
          std::string key_text;
          CORVANTIS_TRY(value(entry, *key_field, -1, key_text));
          if (key_text.front() != '"') key_text = "\"" + key_text + "\"";
          out += key_text;
          out += ':';
          CORVANTIS_TRY(map_value(entry, *value_field, out));
        }
        out += '}';
      } else if (field->is_repeated()) {
        out += '[';
        for (int i = 0; i < r->FieldSize(m, field); ++i) {
          CORVANTIS_TRY(room(out));
          if (i > 0) out += ',';
          CORVANTIS_TRY(value(m, *field, i, out));
        }
        for (int number : unknown_numbers(m, *field)) {
          if (out.back() != '[') out += ',';
          out += std::to_string(number);
        }
        out += ']';
      } else {
        CORVANTIS_TRY(singular(m, *field, out));
      }
      path_.pop_back();
    }
    return {};
  }

  // An entry parsed from the wire holds its value's default beside the
  // number a closed enum lacks: that number is what was sent.
  Result<void> map_value(const Message& entry, const F& field, std::string& out) {
    if (auto unknown = unknown_numbers(entry, field); !unknown.empty()) {
      out += std::to_string(unknown.back());
      return {};
    }
    return value(entry, field, -1, out);
  }

  // The value of a singular field, or the number a closed enum was given.
  Result<void> singular(const Message& m, const F& field, std::string& out) {
    if (auto unknown = unknown_numbers(m, field); !unknown.empty() && !m.GetReflection()->HasField(m, &field)) {
      out += std::to_string(unknown.back());
      return {};
    }
    return value(m, field, -1, out);
  }

  // One value of a field; `index` is an element's, or -1.
  Result<void> value(const Message& m, const F& field, int index, std::string& out) {
    const auto* r = m.GetReflection();
    const bool element = index >= 0;
    switch (field.cpp_type()) {
      case F::CPPTYPE_INT32: out += std::to_string(element ? r->GetRepeatedInt32(m, &field, index) : r->GetInt32(m, &field)); break;
      case F::CPPTYPE_UINT32: out += std::to_string(element ? r->GetRepeatedUInt32(m, &field, index) : r->GetUInt32(m, &field)); break;
      case F::CPPTYPE_INT64:
        out += "\"" + std::to_string(element ? r->GetRepeatedInt64(m, &field, index) : r->GetInt64(m, &field)) + "\"";
        break;
      case F::CPPTYPE_UINT64:
        out += "\"" + std::to_string(element ? r->GetRepeatedUInt64(m, &field, index) : r->GetUInt64(m, &field)) + "\"";
        break;
      case F::CPPTYPE_DOUBLE:
        append_number(out, element ? r->GetRepeatedDouble(m, &field, index) : r->GetDouble(m, &field), false);
        break;
      case F::CPPTYPE_FLOAT:
        append_number(out, element ? r->GetRepeatedFloat(m, &field, index) : r->GetFloat(m, &field), true);
        break;
      case F::CPPTYPE_BOOL: out += (element ? r->GetRepeatedBool(m, &field, index) : r->GetBool(m, &field)) ? "true" : "false"; break;
      case F::CPPTYPE_STRING: {
        std::string scratch;
        const auto& s = element ? r->GetRepeatedStringReference(m, &field, index, &scratch)
                                : r->GetStringReference(m, &field, &scratch);
        if (field.type() == F::TYPE_BYTES) append_string(out, text::base64_encode(s));
        else append_string(out, s);
        break;
      }
      case F::CPPTYPE_ENUM: {
        const int number = element ? r->GetRepeatedEnumValue(m, &field, index) : r->GetEnumValue(m, &field);
        if (field.enum_type()->full_name() == "google.protobuf.NullValue") {
          // Only a default shown for want of a value is written by name.
          out += element || r->HasField(m, &field) ? "null" : "\"NULL_VALUE\"";
        } else if (const auto* named = field.enum_type()->FindValueByNumber(number)) {
          append_string(out, named->name());
        } else {
          out += std::to_string(number);
        }
        break;
      }
      case F::CPPTYPE_MESSAGE:
        if (element) path_.push_back("[" + std::to_string(index) + "]");
        CORVANTIS_TRY(message(element ? r->GetRepeatedMessage(m, &field, index) : r->GetMessage(m, &field), out));
        if (element) path_.pop_back();
        break;
    }
    return {};
  }

  Result<void> any(const Message& m, std::string& out) {
    const auto& type = *m.GetDescriptor();
    const auto* r = m.GetReflection();
    const std::string url = r->GetString(m, type.FindFieldByNumber(1));
    const std::string bytes = r->GetString(m, type.FindFieldByNumber(2));
    if (url.empty() && bytes.empty()) {
      out += "{}";
      return {};
    }
    const auto* packed_type = schema_.pool->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
    if (packed_type == nullptr) return fail(at_path() + "an Any holds a type that is not known: " + text::quoted(text::lossy_utf8(url)));
    auto packed = schema_.make(packed_type);
    if (!packed->ParseFromString(bytes)) {
      return fail(at_path() + "an Any's content does not decode as " + packed_type->full_name());
    }
    out += "{\"@type\":";
    append_string(out, url);
    if (bytes.empty()) {
      // The converter shows no defaults for content it was not sent.
    } else if (packed_type->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_ANY) {
      // Nor inside an Any packed in an Any.
      out += ",\"value\":";
      const bool defaults = std::exchange(defaults_, false);
      auto written = message(*packed, out);
      defaults_ = defaults;
      CORVANTIS_TRY(std::move(written));
    } else if (packed_type->well_known_type() != pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED) {
      out += ",\"value\":";
      CORVANTIS_TRY(message(*packed, out));
    } else {
      bool first = false;
      CORVANTIS_TRY(members(*packed, first, out));
    }
    out += '}';
    return {};
  }

  Result<void> well_known(const Message& m, std::string& out) {
    const auto& type = *m.GetDescriptor();
    const auto* r = m.GetReflection();
    switch (type.well_known_type()) {
      case pb::Descriptor::WELLKNOWNTYPE_DURATION: {
        const auto seconds = r->GetInt64(m, type.FindFieldByNumber(1));
        const auto nanos = r->GetInt32(m, type.FindFieldByNumber(2));
        // The converter writes one whose signs disagree as a wrong number.
        if ((seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
          return fail(at_path() + "a Duration of " + std::to_string(seconds) + " seconds and " + std::to_string(nanos) +
                      " nanoseconds has signs that disagree");
        }
        if (append_duration(out, seconds, nanos)) return {};
        break;  // out of range: the converter's error
      }
      case pb::Descriptor::WELLKNOWNTYPE_TIMESTAMP:
        if (append_timestamp(out, r->GetInt64(m, type.FindFieldByNumber(1)), r->GetInt32(m, type.FindFieldByNumber(2)))) {
          return {};
        }
        break;
      case pb::Descriptor::WELLKNOWNTYPE_DOUBLEVALUE:
      case pb::Descriptor::WELLKNOWNTYPE_FLOATVALUE:
      case pb::Descriptor::WELLKNOWNTYPE_INT64VALUE:
      case pb::Descriptor::WELLKNOWNTYPE_UINT64VALUE:
      case pb::Descriptor::WELLKNOWNTYPE_INT32VALUE:
      case pb::Descriptor::WELLKNOWNTYPE_UINT32VALUE:
      case pb::Descriptor::WELLKNOWNTYPE_BOOLVALUE:
      case pb::Descriptor::WELLKNOWNTYPE_STRINGVALUE:
      case pb::Descriptor::WELLKNOWNTYPE_BYTESVALUE: return value(m, *type.FindFieldByNumber(1), -1, out);
      default: break;
    }
    // Defaults add nothing to the rest, where the converter shows them at all.
    pb::util::JsonPrintOptions options;
    std::string text;
    auto status = pb::util::BinaryToJsonString(schema_.resolver.get(), std::string(type_url_prefix) + "/" + type.full_name(),
                                               m.SerializeAsString(), &text, options);
    if (!status.ok()) return fail(at_path() + std::string(status.message()));
    out += text;
    return {};
  }

  std::string at_path() const { return path_.empty() ? std::string() : "(" + field_path(path_) + "): "; }

  Result<void> room(const std::string& out) const {
    if (past_most(out)) return fail("the text passed its bound");
    return {};
  }

  const Schema& schema_;
  bool defaults_;
  const std::uint64_t most_;
  std::vector<std::string> path_;
};

}  // namespace

Result<std::string> message_to_json(const Schema& schema, const Message& message, bool emit_default_values,
                                    std::uint64_t most) {
  const std::string binary = message.SerializeAsString();
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(binary.data()), static_cast<int>(binary.size()));
  if (nests_deeper(schema, message.GetDescriptor(), in, binary, max_json_nesting)) {
    return fail("the message nests deeper than " + std::to_string(max_json_nesting) + " levels");
  }
  std::string compact;
  JsonWriter writer(schema, emit_default_values, most);
  auto written = writer.message(message, compact);
  if (writer.past_most(compact)) return compact;
  CORVANTIS_TRY(std::move(written));
  return pretty_json(compact, most);
}

std::string pretty_json(std::string_view compact, std::uint64_t most) {
  std::string out;
  out.reserve(std::min<std::uint64_t>(compact.size() * 2, most));
  int indent = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
  };
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size() && out.size() <= most; ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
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

}  // namespace corvantis::grpc_exec::detail
