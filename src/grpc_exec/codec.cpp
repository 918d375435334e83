// JSON bodies to dynamic messages and back, and metadata in both directions.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>

#include "grpc_exec/detail.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec::detail {
namespace {

// The top-level elements of a JSON array text already known to be valid,
// each as the exact slice of the input.
std::vector<std::string_view> array_elements(std::string_view text) {
  std::vector<std::string_view> elements;
  int depth = 0;
  bool in_string = false;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (depth == 1 && start == std::string_view::npos && c != ' ' && c != '\t' && c != '\r' && c != '\n' &&
        c != ',' && c != ']') {
      start = i;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
      if (depth == 0 && start != std::string_view::npos) elements.push_back(text.substr(start, i - start));
    } else if (c == ',' && depth == 1) {
      elements.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return elements;
}

bool is_grpc_key(std::string_view key) {
  for (unsigned char c : key) {
    // gRPC aborts the process on any other key byte.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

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
  if (budget <= 0) return true;
  const bool is_any = type->full_name() == "google.protobuf.Any";
  std::string_view url;
  std::string_view value;
  while (std::uint32_t tag = in.ReadTag()) {
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const auto wire_type = WireFormatLite::GetTagWireType(tag);
    const auto* field = type->FindFieldByNumber(number);
    if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) return false;  // the end of a group being read
    if (wire_type == WireFormatLite::WIRETYPE_START_GROUP && field != nullptr &&
        field->type() == google::protobuf::FieldDescriptor::TYPE_GROUP) {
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
    } else if (field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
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

std::unique_ptr<google::protobuf::Message> Schema::make(const google::protobuf::Descriptor* type) const {
  return std::unique_ptr<google::protobuf::Message>(factory->GetPrototype(type)->New());
}

Result<MessagePtr> message_from_json(const Schema& schema, const google::protobuf::Descriptor* type,
                                     std::string_view text) {
  const std::string prefix = "Could not parse the gRPC message JSON: ";
  // Our reader first: its depth limit, trailing-text rule and positions.
  if (auto valid = json::read_text(text, [](json::Reader& in) { return in.skip(); }); !valid) {
    return fail(prefix + valid.error());
  }
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  std::string binary;
  auto status = google::protobuf::util::JsonToBinaryString(
      schema.resolver.get(), std::string(type_url_prefix) + "/" + type->full_name(),
      google::protobuf::StringPiece(text.data(), text.size()), &binary, options);
  if (!status.ok()) return fail(prefix + std::string(status.message()));
  auto message = schema.make(type);
  if (!message->ParseFromString(binary)) return fail(prefix + "the message could not be built");
  return message;
}

Result<std::vector<MessagePtr>> input_messages(const Schema& schema, std::string_view body_json,
                                               const google::protobuf::MethodDescriptor& method) {
  std::string_view text = text::trim(body_json);
  if (text.empty()) text = "{}";
  std::vector<std::string_view> elements{text};
  if (method.client_streaming() && text.front() == '[') {
    auto valid = json::read_text(text, [](json::Reader& in) {
      return in.sequence([](json::Reader& element) { return element.skip(); });
    });
    if (!valid) return fail("Could not parse the gRPC message array: " + valid.error());
    elements = array_elements(text);
  }
  std::vector<MessagePtr> messages;
  for (auto element : elements) {
    auto message = message_from_json(schema, method.input_type(), element);
    if (!message) return std::move(message).failure();
    messages.push_back(std::move(*message));
  }
  return messages;
}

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

Result<std::string> message_to_json(const Schema& schema, const Message& message, bool emit_default_values) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = emit_default_values;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  const std::string binary = message.SerializeAsString();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(binary.data()),
                                            static_cast<int>(binary.size()));
  if (nests_deeper(schema, message.GetDescriptor(), in, binary, max_json_nesting)) {
    return fail("the message nests deeper than " + std::to_string(max_json_nesting) + " levels");
  }
  std::string compact;
  auto status = google::protobuf::util::BinaryToJsonString(
      schema.resolver.get(), std::string(type_url_prefix) + "/" + message.GetDescriptor()->full_name(), binary,
      &compact, options);
  if (!status.ok()) return fail(std::string(status.message()));
  return pretty_json(compact);
}

Result<OutgoingMetadata> outgoing_metadata(const std::vector<HttpHeader>& metadata) {
  OutgoingMetadata out;
  for (const auto& entry : metadata) {
    std::string key(text::trim(entry.name));
    if (key.empty()) continue;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool binary = key.ends_with("-bin");
    if (!is_grpc_key(key) || (!binary && !is_grpc_text_value(entry.value))) {
      return fail("Invalid gRPC metadata " + text::quoted(key));
    }
    out.emplace_back(std::move(key), entry.value);
  }
  return out;
}

std::vector<HttpHeader> headers_from_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  std::vector<HttpHeader> headers;
  for (const auto& [name_ref, value_ref] : metadata) {
    std::string_view name(name_ref.data(), name_ref.size());
    std::string_view value(value_ref.data(), value_ref.size());
    if (name == "grpc-status" || name == "grpc-message" || name == "grpc-status-details-bin") continue;
    HttpHeader header{std::string(name), {}};
    if (name.ends_with("-bin")) {
      // gRPC hands binary values over already decoded.
      header.value = text::base64_encode(value);
    } else {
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

}  // namespace corvantis::grpc_exec::detail
