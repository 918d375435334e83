// Message JSON against protobuf's own converter: for texts without groups or
// extensions, our codec must take and refuse what the converter does, and
// give the same message and the same JSON.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc_exec/detail.h"

namespace corvantis::grpc_exec::detail {
namespace {

namespace pb = google::protobuf;
using testing::HasSubstr;
using testing::StartsWith;

// One message with a field for each case the two codecs could treat differently: every scalar
// type, maps with all twelve key types, a oneof, an optional field with presence, a field with its
// own json_name, and the well-known types with JSON forms of their own. S holds itself as child,
// kids, oc and map values, so the texts can nest. The enum has a negative value and the largest
// int32 to reach the ends of the number range. Its texts are in the test below; a field added here
// is tested only once a text there uses it.
constexpr const char* oracle_source = R"(
  syntax = "proto3";
  package o;
  import "google/protobuf/any.proto";
  import "google/protobuf/duration.proto";
  import "google/protobuf/empty.proto";
  import "google/protobuf/field_mask.proto";
  import "google/protobuf/struct.proto";
  import "google/protobuf/timestamp.proto";
  import "google/protobuf/wrappers.proto";
  enum E { Z = 0; ONE = 1; NEG = -5; BIG = 2147483647; }
  message S {
    int32 i32 = 1; int64 i64 = 2; uint32 u32 = 3; uint64 u64 = 4; sint32 s32 = 5; sint64 s64 = 6;
    fixed32 f32 = 7; fixed64 f64 = 8; sfixed32 sf32 = 9; sfixed64 sf64 = 10;
    float fl = 11; double db = 12; bool b = 13; string s = 14; bytes by = 15; E e = 16;
    repeated int32 ri = 17; repeated E re = 18; S child = 19; repeated S kids = 20;
    map<string, int32> m_string = 21; map<int32, string> m_int32 = 22; map<int64, E> m_int64 = 23;
    map<uint32, S> m_uint32 = 24; map<uint64, bytes> m_uint64 = 25; map<sint32, int32> m_sint32 = 26;
    map<sint64, int32> m_sint64 = 27; map<fixed32, int32> m_fixed32 = 28; map<fixed64, int32> m_fixed64 = 29;
    map<sfixed32, int32> m_sfixed32 = 30; map<sfixed64, int32> m_sfixed64 = 31; map<bool, S> m_bool = 32;
    oneof o { string oa = 33; int32 ob = 34; S oc = 35; }
    google.protobuf.Any any = 36; google.protobuf.Value v = 37; google.protobuf.Struct st = 38;
    google.protobuf.ListValue lv = 39; google.protobuf.Duration d = 40; google.protobuf.Timestamp t = 41;
    google.protobuf.FieldMask fm = 42; google.protobuf.Int32Value w_i32 = 43; google.protobuf.Int64Value w_i64 = 44;
    google.protobuf.UInt32Value w_u32 = 45; google.protobuf.UInt64Value w_u64 = 46; google.protobuf.FloatValue w_fl = 47;
    google.protobuf.DoubleValue w_db = 48; google.protobuf.BoolValue w_b = 49; google.protobuf.StringValue w_s = 50;
    google.protobuf.BytesValue w_by = 51; google.protobuf.Empty empty = 52;
    string named = 53 [json_name = "custom"];
    optional int32 opt = 54;
    repeated google.protobuf.Any anys = 55; repeated google.protobuf.Value vs = 56; repeated double rd = 57;
    repeated bytes rby = 58; google.protobuf.NullValue nv = 59; map<string, google.protobuf.Value> m_value = 60;
    repeated string rs = 61; repeated float rf = 62;
  })";

// What proto3 cannot express: an enum that is closed and has no value 0, and fields with declared
// defaults. Here an unset shade reads as DARK, its first value, and an unset n as 7, so a writer
// that takes zero for the default would go wrong on both. The map to P itself lets the same cases
// occur inside map values.
constexpr const char* closed_source = R"(
  syntax = "proto2";
  package c;
  enum Shade { DARK = 1; LIGHT = 2; }
  message P {
    optional Shade shade = 1; repeated Shade shades = 2; optional int32 n = 3 [default = 7];
    optional string s = 4 [default = "d"]; optional P sub = 5; map<string, P> by = 6;
  })";

// What the converter makes of a text, reading unknown keys as we do.
struct Library {
  // Tells whether message can be used: after a refusal it may hold nothing or a part of the text,
  // so the callers look at error instead.
  bool ok = false;
  std::string error;
  MessagePtr message;
};
// Reads strictly first and turns on ignore_unknown_fields only when the refusal speaks of an
// unknown field. Setting it from the start would change more than keys: the converter then also
// lets unknown enum names pass, and {"e":"NOPE"} would no longer be refused. For
// {"unknown":{"deep":[1,{"x":null}]},"i32":3} the first read fails on the key and the second gives
// i32 = 3. The choice hangs on the converter's wording; if "Cannot find field" changed, texts with
// unknown keys would count as refused.
Library library_read(const Schema& schema, const pb::Descriptor& type, const std::string& text) {
  Library out;
  out.message = schema.make(&type);
  pb::util::JsonParseOptions options;
  auto status = pb::util::JsonStringToMessage(text, out.message.get(), options);
  if (!status.ok() && std::string(status.message()).find("Cannot find field") != std::string::npos) {
    // A new message, so that nothing the failed first read may have set can mix with the second.
    out.message = schema.make(&type);
    options.ignore_unknown_fields = true;
    status = pb::util::JsonStringToMessage(text, out.message.get(), options);
  }
  out.ok = status.ok();
  out.error = std::string(status.message());
  return out;
}

// Gives the converter's JSON in the layout of pretty_json, because its compact text could not be
// compared as a string with the output of message_to_json. A failure becomes a sentence that is no
// JSON, so the comparison fails and shows the reason.
std::string library_write(const Message& message, bool emit_default_values) {
  pb::util::JsonPrintOptions options;
  // Covers the fields without presence: with the option on, an i32 left at 0 is printed; with it
  // off, it is left out.
  options.always_print_primitive_fields = emit_default_values;
  std::string out;
  auto status = pb::util::MessageToJsonString(message, &out, options);
  return status.ok() ? pretty_json(out) : "cannot be written: " + std::string(status.message());
}

// Puts one text through both codecs in three steps, each of which rests on the one before. First
// both must take it or both refuse it; then the two messages must be equal; last, each side writes
// its own message, and the JSON must match as text. As the messages are known to be equal by then,
// a difference in the last step points to the writer and not to the reader.
void expect_as_the_library(const Schema& schema, const pb::Descriptor& type, const std::string& text) {
  const auto library = library_read(schema, type, text);
  auto ours = message_from_json(schema, &type, text);
  // Only the verdicts are compared, not the wording of the errors, which are printed to explain a
  // mismatch. On a mismatch ASSERT leaves this function alone, so the caller goes on with its next
  // text.
  ASSERT_EQ(ours.ok(), library.ok) << text << "\n  ours: " << (ours.ok() ? (*ours)->ShortDebugString() : ours.error())
                                   << "\n  library: " << (library.ok ? library.message->ShortDebugString() : library.error);
  if (!ours.ok()) return;
  // NaN is unequal to itself, so without this {"db":"NaN"} would fail even when both sides read it
  // alike.
  pb::util::DefaultFieldComparator nan_is_nan;
  nan_is_nan.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer same;
  // The differencer keeps the pointer and does not own it, so the comparator is declared first and
  // is destroyed after it.
  same.set_field_comparator(&nan_is_nan);
  EXPECT_TRUE(same.Compare(**ours, *library.message))
      << text << "\n  ours: " << (*ours)->ShortDebugString() << "\n  library: " << library.message->ShortDebugString();
  // Both settings matter, as a field holding its default shows in only one of them: {"i32":-0} is
  // written without i32 when defaults are off and with it when they are on.
  for (bool defaults : {false, true}) {
    auto written = message_to_json(schema, **ours, defaults);
    ASSERT_TRUE(written.ok()) << text << ": " << written.error();
    EXPECT_EQ(*written, library_write(*library.message, defaults)) << text << (defaults ? " (with defaults)" : "");
  }
}

TEST(MessageJson, ReadAndWrittenAsTheConverterDoes) {
  const auto schema = *compile_definition(oracle_source);
  // The descriptor belongs to the schema's pool, so schema has to stay alive as long as type is
  // used.
  const auto& type = *schema->pool->FindMessageTypeByName("o.S");
  // No results stand beside the texts: the converter decides each one, so a new case needs only
  // its text. Many come in pairs around a limit, such as 2147483647, the largest int32, and
  // 2147483648. 9007199254740993.0 is 2^53 + 1, which no double holds, so it shows whether an
  // integer went through floating point. The keys "1" and "01" of m_int32 spell one key in two
  // ways. Where "@type" follows "i32" in an Any, the reader meets a field before it knows the
  // type.
  const char* const texts[] = {
      // Integers of every kind, at and past their limits, as numbers and as texts.
      R"({"i32":2147483647,"i64":"9223372036854775807","u32":4294967295,"u64":"18446744073709551615"})",
      R"({"i32":-2147483648,"i64":"-9223372036854775808","s32":-2147483648,"s64":"-9223372036854775808"})",
      R"({"f32":4294967295,"f64":"18446744073709551615","sf32":-2147483648,"sf64":"-9223372036854775808"})",
      R"({"i32":2147483648})", R"({"i32":-2147483649})", R"({"u32":4294967296})", R"({"u32":-1})",
      R"({"i64":9223372036854775808})", R"({"u64":18446744073709551616})", R"({"u64":"18446744073709551616"})",
      R"({"i64":9.2233720368547758e18})", R"({"i64":-9.2233720368547758e18})", R"({"u64":1e19})",
      R"({"s32":2147483648})", R"({"sf32":-2147483649})", R"({"f32":-1})", R"({"sf64":"9223372036854775808"})",
      R"({"i32":1e2})", R"({"i32":1.0})", R"({"i32":1.5})", R"({"i32":-0})", R"({"i32":-0.0})", R"({"i32":1e-400})",
      R"({"u32":4.294967295e9})", R"({"u64":-0})", R"({"u64":-0.0})", R"({"i64":-9223372036854775809})",
      R"({"u64":18446744073709551617})", R"({"i32":2147483647.5})", R"({"i64":9007199254740993.0})", R"({"i32":-1e-400})",
      R"({"u32":1e0})", R"({"i32":"-"})", R"({"i32":"+"})", R"({"i32":"+-1"})", R"({"u64":"0018446744073709551615"})",
      R"({"i32":"1e2"})", R"({"i32":"1.0"})", R"({"i32":"+1"})", R"({"i32":" 1"})", R"({"i32":"1 "})", R"({"i32":"\t1"})",
      R"({"i32":"0x10"})", R"({"i32":"010"})", R"({"i32":"-0"})", R"({"i32":""})", R"({"i32":"2147483648"})",
      R"({"u32":"-0"})", R"({"u64":"+1"})", R"({"u64":"-0"})", R"({"i64":"1e5"})", R"({"i64":1e5})", R"({"i64":"-0"})",
      R"({"i32":true})", R"({"i32":null})", R"({"i32":[1]})", R"({"i32":{}})",
      // Floating point: texts, limits, the special values.
      R"({"db":0.1,"fl":0.1})", R"({"db":1e21,"fl":1e21})", R"({"db":100000,"fl":100000})", R"({"db":1e15})",
      R"({"db":1e16})", R"({"db":123456789.125})", R"({"db":0.30000000000000004})", R"({"db":-0.0,"fl":-0.0})",
      R"({"db":5e-324})", R"({"db":1.7976931348623157e308})", R"({"db":2.2250738585072014e-308})",
      R"({"fl":3.4028235e38})", R"({"fl":3.40282357e38})", R"({"fl":-3.4028235e38})", R"({"fl":1e39})",
      R"({"fl":1e-45})", R"({"fl":1e-50})", R"({"fl":16777217})", R"({"fl":9007199254740993})", R"({"fl":"1e39"})",
      R"({"fl":"3.4028235e38"})", R"({"fl":"3.4028234e38"})",
      R"({"db":9007199254740993})", R"({"db":18446744073709551615})", R"({"db":123456789012345678901234567890})",
      R"({"db":"NaN","fl":"Infinity"})", R"({"db":"-Infinity","fl":"-Infinity"})", R"({"fl":"NaN"})",
      R"({"db":"nan"})", R"({"db":"inf"})", R"({"db":"infinity"})", R"({"fl":"nan"})", R"({"db":"1e400"})",
      R"({"db":"1e-400"})", R"({"db":"0x1p3"})", R"({"db":"1.5"})", R"({"db":"+1.5"})", R"({"db":" 1.5"})",
      R"({"db":"1.5 "})", R"({"db":"\t1.5"})", R"({"db":"1.5\n"})", R"({"db":""})", R"({"db":true})", R"({"db":"1,5"})",
      R"({"rd":[1.5,"NaN",-0.0,1e300],"rf":[0.2,"-Infinity",3.14159274]})",
      // Booleans, strings, bytes.
      R"({"b":true})", R"({"b":false})", R"({"b":"true"})", R"({"b":"yes"})", R"({"b":"TRUE"})", R"({"b":"t"})",
      R"({"b":"N"})", R"({"b":"2"})", R"({"b":""})", R"({"b":" true"})", R"({"b":1})", R"({"b":0})", R"({"b":null})",
      R"({"s":1})", R"({"s":true})", R"({"s":null})", R"({"s":""})", R"({"rs":["a",null,"b"]})",
      R"({"s":"a\u0001\b\f\n\r\t\"\\\/<>&'\u007f\u0080\u2028\u2029\u00e9\ud83d\ude00"})",
      R"({"s":"\u00ad\u0600\u0603\u0604\u06dd\u070f\u17b4\u17b5\u17b6\u200a\u200b\u200f\u2010\u202e\u202f\u2060\u2064\u2065\u206a\u206f\u2070\ufeff\ufff8\ufff9\ufffb\ufffc\u009f\u00a0\u001f"})",
      R"({"by":"AQI="})", R"({"by":"AQI"})", R"({"by":"_-8"})", R"({"by":"+/8="})", R"({"by":"_-8="})", R"({"by":"A Q I="})",
      R"({"by":"AQI=="})", R"({"by":"A"})", R"({"by":"!!"})", R"({"by":"AQJ"})", R"({"by":""})", R"({"by":"AQ=="})",
      R"({"by":"AQ="})", R"({"by":"AQ"})", R"({"by":"AR=="})", R"({"by":"AR"})", R"({"by":"AQI=A"})", R"({"by":"===="})",
      R"({"by":"A==="})", R"({"by":"+_8="})", R"({"by":"QUJD"})", R"({"by":"QUJD\n"})", R"({"by":1})",
      R"({"rby":["AQI=","_-8",""]})",
      // Enums by name and by number.
      R"({"e":"ONE"})", R"({"e":1})", R"({"e":7})", R"({"e":"7"})", R"({"e":"1"})", R"({"e":"+1"})", R"({"e":"-5"})",
      R"({"e":"NOPE"})", R"({"e":"one"})", R"({"e":" ONE"})", R"({"e":2147483647})", R"({"e":2147483648})",
      R"({"e":4294967297})", R"({"e":-2147483648})", R"({"e":1.0})", R"({"e":1.5})", R"({"e":-5})", R"({"e":null})",
      R"({"e":true})", R"({"re":[1,"ONE",null,"BIG",9]})", R"({"re":["ONE","NOPE"]})",
      R"({"nv":null})", R"({"nv":"NULL_VALUE"})", R"({"nv":0})",
      // Repeated fields, nested messages, duplicate keys, names.
      R"({"ri":null})", R"({"ri":[1,null,3]})", R"({"ri":5})", R"({"ri":[]})", R"({"ri":[[1]]})",
      R"({"kids":[{},null,{"i32":1}]})", R"({"kids":{}})", R"({"kids":[1]})", R"({"child":null})", R"({"child":5})",
      R"({"child":{"i32":1},"child":{"i64":"2"}})", R"({"i32":1,"i32":2})", R"({"ri":[1],"ri":[2]})",
      R"({"child":{"child":{"child":{"s":"deep","kids":[{"e":"ONE"}]}}}})",
      R"({"custom":"a"})", R"({"named":"a"})", R"({"Named":"a"})", R"({"I32":1})", R"({"mString":{"a":1}})",
      R"({"m_string":{"a":1}})", R"({"opt":0})", R"({"opt":5})", R"({"opt":null})",
      R"({"unknown":{"deep":[1,{"x":null}]},"i32":3})", R"({"@type":"x","i32":1})", R"({})", R"([])", R"(5)",
      R"("text")", R"(null)",
      // Oneofs.
      R"({"oa":"x","ob":1})", R"({"oa":"x","oa":"y"})", R"({"oa":null,"ob":1})", R"({"oa":"x","ob":null})",
      R"({"oc":{}})", R"({"oc":{"oa":"in"}})", R"({"ob":0})",
      // Maps of all twelve key types.
      R"({"m_string":{"a":1,"":2,"\u00e9":3}})", R"({"m_int32":{"1":"x","-1":"z","+2":"p"}})",
      R"({"m_int32":{"1":"x","01":"y"}})", R"({"m_int32":{" 1":"x"}})", R"({"m_int32":{"1.0":"x"}})",
      R"({"m_int32":{"2147483648":"x"}})", R"({"m_int64":{"9223372036854775807":"ONE","-1":1}})",
      R"({"m_int64":{"1":"NOPE"}})", R"({"m_uint32":{"4294967295":{"i32":1}}})", R"({"m_uint32":{"-1":{}}})",
      R"({"m_uint64":{"18446744073709551615":"AQI="}})", R"({"m_uint64":{"1":"!!"}})",
      R"({"m_sint32":{"-2147483648":1}})", R"({"m_sint64":{"-9223372036854775808":1}})",
      R"({"m_fixed32":{"4294967295":1}})", R"({"m_fixed64":{"18446744073709551615":1}})",
      R"({"m_sfixed32":{"-2147483648":1}})", R"({"m_sfixed64":{"-9223372036854775808":1}})",
      R"({"m_bool":{"true":{},"false":{"i32":1}}})", R"({"m_bool":{"yes":{}}})", R"({"m_bool":{"1":{}}})",
      R"({"m_bool":{"TRUE":{}}})", R"({"m_bool":{"x":{}}})", R"({"m_string":{"a":null}})", R"({"m_string":null})",
      R"({"m_string":{"a":1,"a":2}})", R"({"m_string":[]})", R"({"m_uint32":{"1":null}})", R"({"m_string":{"a":"1"}})",
      R"({"m_value":{"a":null,"b":[1,{"c":"d"}]}})",
      // Well-known types.
      R"({"any":{}})", R"({"any":null})", R"({"any":{"@type":"type.googleapis.com/o.S","i32":1}})",
      R"({"any":{"i32":1,"@type":"type.googleapis.com/o.S","ri":[1,2]}})",
      R"({"any":{"@type":"type.googleapis.com/google.protobuf.Int32Value","value":5}})",
      R"({"any":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1.5s"}})",
      R"({"any":{"@type":"type.googleapis.com/google.protobuf.Value","value":[1,{"a":null}]}})",
      R"({"any":{"@type":"type.googleapis.com/google.protobuf.Empty","value":{}}})",
      R"({"any":{"@type":"type.googleapis.com/o.S","any":{"@type":"type.googleapis.com/google.protobuf.Any","value":{"@type":"type.googleapis.com/o.S","s":"deep"}}}})",
      R"({"any":{"@type":"type.googleapis.com/o.S","@type":"type.googleapis.com/o.S"}})",
      R"({"any":{"@type":"type.googleapis.com/o.S","unknown":1,"s":"x"}})",
      R"({"any":{"@type":"x/o.S"}})", R"({"any":{"@type":"o.S"}})", R"({"any":{"@type":"type.googleapis.com/o.Nope"}})",
      R"({"any":{"i32":1}})", R"({"any":{"@type":1}})", R"({"any":{"@type":"type.googleapis.com/o.S","i32":"x"}})",
      R"({"anys":[{"@type":"type.googleapis.com/o.S","e":"ONE"},{}]})",
      R"({"v":null})", R"({"v":1.5})", R"({"v":"s"})", R"({"v":true})", R"({"v":[[1,"a",true,null,{"k":{}}]]})",
      R"({"v":{"a":{"b":[]}}})", R"({"v":18446744073709551616})", R"({"vs":[1,null,"x"]})",
      R"({"st":{"a":1,"b":null,"c":[{}]}})", R"({"st":null})", R"({"st":[]})", R"({"st":5})", R"({"st":{"a":1,"a":2}})",
      R"({"lv":[1,[2],{}]})", R"({"lv":{}})", R"({"lv":null})",
      R"({"d":"1s"})", R"({"d":"-1.5s"})", R"({"d":"1.000000001s"})", R"({"d":"0.5s"})", R"({"d":"315576000000s"})",
      R"({"d":"315576000001s"})", R"({"d":"1"})", R"({"d":1})", R"({"d":"-0.000000001s"})",
      R"({"d":"-315576000000s"})", R"({"d":"0.000001s"})", R"({"d":"0.010s"})", R"({"d":"-0.5s"})",
      R"({"d":"123.456789s"})", R"({"d":"1.100s"})", R"({"t":"1969-12-31T23:59:59Z"})", R"({"t":"1969-12-31T23:59:59.5Z"})",
      R"({"t":"1600-02-29T00:00:00Z"})", R"({"t":"2000-02-29T23:59:59.000001Z"})", R"({"t":"1900-03-01T00:00:00Z"})",
      R"({"t":"2100-12-31T12:00:00.120Z"})", R"({"t":"1970-01-01T00:00:00.000000001Z"})",
      R"({"w_fl":0.1,"w_db":1e21,"w_by":"","w_s":"<x>","w_u64":"18446744073709551615","w_i64":"-1"})",
      R"({"t":"1970-01-01T00:00:00Z"})", R"({"t":"2024-02-29T12:30:00.5+01:00"})", R"({"t":"2024-02-30T00:00:00Z"})",
      R"({"t":"0001-01-01T00:00:00Z"})", R"({"t":"9999-12-31T23:59:59.999999999Z"})", R"({"t":0})",
      R"({"fm":"a.b,cD"})", R"({"fm":""})", R"({"fm":["a"]})",
      R"({"w_i32":5,"w_i64":"-6","w_u32":7,"w_u64":"8","w_fl":1.5,"w_db":"NaN","w_b":true,"w_s":"s","w_by":"AQI="})",
      R"({"w_i32":null})", R"({"w_i32":"5"})", R"({"w_i32":0})", R"({"w_b":false})", R"({"w_s":""})", R"({"w_i32":{}})",
      R"({"w_fl":1e39})", R"({"empty":{}})", R"({"empty":{"x":1}})", R"({"empty":null})",
  };
  // All the texts run even if some fail, and each failure prints its text, so one run shows every
  // difference.
  for (const char* text : texts) expect_as_the_library(*schema, type, text);

  auto compiled = compile_definition(closed_source);
  ASSERT_TRUE(compiled.ok()) << compiled.error();
  const auto closed = *compiled;
  const auto& p = *closed->pool->FindMessageTypeByName("c.P");
  // 7 is a number and NONE a name that Shade does not have, alone, in a list and, with 9, in a map
  // value. {"n":7,"s":"d"} sets both fields to their declared defaults: in proto2 they still count
  // as set, so the result differs from that of {}. {"n":0} is the reverse, a zero that is not the
  // default.
  for (const char* text : {R"({"shade":"DARK"})", R"({"shade":2})", R"({"shade":7})", R"({"shades":[1,5,"LIGHT"]})",
                           R"({"shade":"NONE"})", R"({})", R"({"n":7,"s":"d"})", R"({"n":0})", R"({"sub":{"sub":{}}})",
                           R"({"by":{"a":{"shade":9},"b":{}}})"}) {
    // closed and p replace schema and type here, as a descriptor only fits messages made from its
    // own pool.
    expect_as_the_library(*closed, p, text);
  }
}

}  // namespace
}  // namespace corvantis::grpc_exec::detail
