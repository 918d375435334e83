// Arbitrary bytes as a request body of a message with every kind of field,
// groups, extensions, Any and Value among them. Nothing may crash or recurse
// without bound; a message that is read, written as JSON and read again is
// the same message, and every refusal is a readable sentence.
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "grpc_exec/detail.h"
#include "text/unicode.h"

using namespace corvantis::grpc_exec::detail;

namespace {

const Schema& schema() {
  static const auto compiled = *compile_definition(R"(
    syntax = "proto2";
    package f;
    import "google/protobuf/any.proto";
    import "google/protobuf/duration.proto";
    import "google/protobuf/struct.proto";
    import "google/protobuf/timestamp.proto";
    import "google/protobuf/wrappers.proto";
    enum E { Z = 0; ONE = 1; }
    message M {
      optional int32 i32 = 1; optional int64 i64 = 2; optional uint64 u64 = 3; optional sint32 s32 = 4;
      optional float fl = 5; optional double db = 6; optional bool b = 7; optional string s = 8; optional bytes by = 9;
      optional E e = 10; repeated E es = 11; optional M child = 12; repeated M kids = 13;
      map<string, M> by_name = 14; map<int64, string> by_number = 15; map<bool, E> by_flag = 16;
      oneof o { string oa = 17; M ob = 18; }
      optional google.protobuf.Any any = 19; optional google.protobuf.Value v = 20; optional google.protobuf.Struct st = 21;
      optional google.protobuf.Duration d = 22; optional google.protobuf.Timestamp t = 23;
      optional google.protobuf.Int64Value w = 24; repeated double ds = 25;
      optional group Line = 26 { optional string item = 27; repeated M inner = 28; }
      extensions 100 to 199;
    }
    extend M { optional string note = 100; repeated M subs = 101; optional float ratio = 102; })");
  return *compiled;
}

std::unique_ptr<google::protobuf::Message> reparsed(const google::protobuf::Message& message) {
  // Nothing when the nesting passes what protobuf parses.
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  if (!copy->ParseFromString(message.SerializeAsString())) return nullptr;
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  const auto& s = schema();
  const auto* type = s.pool->FindMessageTypeByName("f.M");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto message = message_from_json(s, type, input);
  if (!message) {
    if (message.error().empty() || !corvantis::text::is_valid_utf8(message.error())) std::abort();
    return 0;
  }
  for (bool defaults : {false, true}) {
    auto written = message_to_json(s, **message, defaults);
    if (!written) {
      if (written.error().empty()) std::abort();
      continue;
    }
    auto again = message_from_json(s, type, *written);
    if (!again) {
      // Map keys written alike ("1" and "01" are both 1) come back as one key
      // given twice, which is refused, as protobuf's converter does.
      if (again.error().find("the map key is given twice") == std::string::npos) std::abort();
      continue;
    }
    google::protobuf::util::DefaultFieldComparator nan_is_nan;
    nan_is_nan.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer same;
    same.set_field_comparator(&nan_is_nan);
    // Written with defaults, the fields that were unset come back set to them.
    // Compared as parsed from their bytes: a map's entries keep no presence
    // there, as they do not on the wire.
    if (defaults) continue;
    auto before = reparsed(**message), after = reparsed(**again);
    if (before && after && !same.Compare(*before, *after)) std::abort();
  }
  return 0;
}
