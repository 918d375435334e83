/*
 * Checks the conversions between text and what gRPC carries: request metadata going out, headers
 * coming back, and messages between JSON and protobuf form. The message tests compile a schema
 * from proto source, read JSON bodies against one of its types with message_from_json or
 * input_messages, and write messages back with message_to_json, so that reading and writing can
 * check each other. Failures come back as results whose error text is compared, either whole or by
 * its prefix. Descriptors and messages come from the schema's pool and factory, so the fixtures
 * build the schema before anything else. One test writes its answer in a child process, which
 * keeps its memory limit away from the other tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "grpc_exec/detail.h"
#include "servers.h"

namespace corvantis::grpc_exec::detail {
namespace {

using testing::StartsWith;

TEST(OutgoingMetadata, KeysAreTrimmedLowerCasedAndChecked) {
  // A key that is blank after trimming drops its entry without an error, while the spaces around a
  // value stay. A key ending in -bin, in either case, may hold arbitrary bytes. The raw value
  // needs its explicit length of 3, because it starts with a NUL that would otherwise end the
  // literal at once. Both x-dup entries must survive.
  auto out = outgoing_metadata({{"  X-Trace  ", " keep spaces "},
                                {"", "no name"},
                                {" \t ", "blank name"},
                                {"x-data-BIN", "abc"},
                                {"x-raw-bin", std::string("\0\xff\n", 3)},
                                {"x-dup", "1"},
                                {"x-dup", "2"}});
  ASSERT_TRUE(out.ok()) << out.error();
  const OutgoingMetadata expected{{"x-trace", " keep spaces "},
                                  {"x-data-bin", "abc"},
                                  {"x-raw-bin", std::string("\0\xff\n", 3)},
                                  {"x-dup", "1"},
                                  {"x-dup", "2"}};
  EXPECT_EQ(*out, expected);
}

// The key in the error is the one after lower-casing, so X"Y is reported with a small x. Quotes,
// backslashes and tabs are escaped in it, but the UTF-8 bytes of an accented letter are kept. The
// -bin ending frees only the value from the character rules: a space in such a key is still
// refused.
TEST(OutgoingMetadata, WhatGrpcCannotCarryIsRefusedWithTheQuotedKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"x a", "\"x a\""},           {"X\"Y", "\"x\\\"y\""},     {"x\\y", "\"x\\\\y\""},
      {"x\ty", "\"x\\ty\""},        {"x!y", "\"x!y\""},         {"x~y", "\"x~y\""},
      {"x:y", "\"x:y\""},           {":authority", "\":authority\""}, {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad key-bin", "\"bad key-bin\""},
  };
  for (const auto& [name, quoted] : cases) {
    // The good x-fine entry comes first to show that one bad key refuses the whole set, and that
    // the error names the bad key rather than the first one.
    auto out = outgoing_metadata({{"x-fine", "v"}, {name, "value"}});
    ASSERT_FALSE(out.ok()) << name;
    EXPECT_EQ(out.error(), "Invalid gRPC metadata " + quoted);
  }
  // Under a key without -bin, control bytes, DEL and bytes above ASCII are refused, and so is a
  // tab. The error names the key and leaves the value out.
  for (const std::string& value : std::vector<std::string>{"a\nb", "a\rb", std::string("\0", 1), "\x1f", "\x7f", "\xc3\xa9", "\t"}) {
    auto out = outgoing_metadata({{"x-a", value}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Invalid gRPC metadata \"x-a\"");
  }
}

TEST(HeadersFromMetadata, ShownValuesAndHiddenKeys) {
  const std::string raw("\x01\x02\x03\x04", 4);
  // The map holds string_ref views that own nothing, so raw has to outlive it. The four raw bytes
  // 01 02 03 04 come out in base64 as AQIDBA==. The three grpc- keys carry the call's own status
  // and must not appear, whereas x-high and x-ctl keep an entry in spite of bytes that are not
  // plain text.
  std::multimap<grpc::string_ref, grpc::string_ref> received{
      {"x-text", "plain\tvalue"}, {"x-high", "caf\xc3\xa9"}, {"x-ctl", "a\x01"}, {"x-data-bin", raw},
      {"grpc-status", "0"},       {"grpc-message", "fine"},  {"grpc-status-details-bin", "zz"}};
  auto headers = headers_from_metadata(received);
  std::map<std::string, std::string> shown;
  for (const auto& h : headers) shown[h.name] = h.value;
  const std::map<std::string, std::string> expected{
      {"x-text", "plain\tvalue"}, {"x-high", ""}, {"x-ctl", ""}, {"x-data-bin", "AQIDBA=="}};
  EXPECT_EQ(shown, expected);
}

TEST(PrettyJson, TwoSpacesAndNoFinalNewline) {
  // Layout characters count only outside strings, so the text x,y:{} stays in one piece. The last
  // case checks where a string ends: an escaped quote does not close it, but the quote after an
  // escaped backslash does. Empty objects and arrays stay on one line.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"({"a":[1,{"b":"x,y:{}"}],"c":{}})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,y:{}\"\n    }\n  ],\n  \"c\": {}\n}"},
      {R"({"q":"say \"hi\", [ok]\\"})", "{\n  \"q\": \"say \\\"hi\\\", [ok]\\\\\"\n}"},
  };
  for (const auto& [compact, pretty] : cases) EXPECT_EQ(pretty_json(compact), pretty) << compact;
}

// Pretty printing puts each element of an array deep in a message on a line
// of its own indentation: a few MiB of answer make hundreds of MiB of text.
// Its writing stops at the bound, within memory that holds the message and
// the bound, rather than holding the whole text first.
TEST(PrettyJson, AnAnswerThatGrowsPastTheBoundStopsThere) {
  auto schema = compile_definition(R"(syntax = "proto3"; package p;
      message Holder { Holder inner = 1; repeated int32 values = 2; })");
  ASSERT_TRUE(schema.ok()) << schema.error();
  // Protobuf's variable-length integer: seven bits a byte, lowest first, with the top bit set on
  // each byte but the last. 3000000 becomes c0 8d b7 01.
  auto varint = [](std::uint64_t n) {
    std::string out;
    for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    return out + static_cast<char>(n);
  };
  // 95 levels down, three million zeros: 3 MiB that print as 580 MiB.
  constexpr std::size_t zeros = 3000000;
  // 0x12 is field 2 with a length-delimited payload, the packed form of values. Each zero byte in
  // it is one int32 of value 0, so three million bytes give three million elements.
  std::string wire = "\x12" + varint(zeros) + std::string(zeros, '\0');
  // The message is built from the inside out, since each wrapper needs the length of what it
  // holds. 0x0a is field 1, inner, also length-delimited. The depth of 95 stays under protobuf's
  // default limit of 100 nested messages when parsing.
  for (int level = 0; level < 95; ++level) wire = "\x0a" + varint(wire.size()) + wire;
  auto message = (*schema)->make((*schema)->pool->FindMessageTypeByName("p.Holder"));
  ASSERT_TRUE(message->ParseFromString(wire));
  // Swapping with an empty string releases the buffer, which clear() need not do. It is done
  // before the child measures its own size.
  std::string().swap(wire);
  constexpr std::uint64_t most = 8u << 20;

  // The address space limit is set in a child because it would otherwise hold for the rest of the
  // test program too.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for what this process holds now and 512 MiB more.
    std::ifstream statm("/proc/self/statm");
    // The first number in statm is the total virtual size in pages. It stays 0 if the file cannot
    // be read, which leaves a limit of 512 MiB in all.
    std::uint64_t pages = 0;
    statm >> pages;
    // RLIMIT_AS counts bytes of address space, hence the product with the page size. For example,
    // 50000 pages of 4096 bytes are 204800000 bytes, and with 536870912 more the limit is
    // 741670912.
    const rlim_t room = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
    const rlimit limit{room, room};
    // The child leaves through _exit, so it runs no exit handlers and does not go on with the
    // parent's remaining tests. Its result travels in the exit code: 0 for a good answer, 1 for a
    // wrong one, 2 if the limit could not be set and 3 for an exception.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    try {
      // With a bound of 8 MiB, the text has to come back as a success with a size between 8 and 16
      // MiB. The writer may thus overrun the bound somewhat, but text that ends at or below it, or
      // an error in its place, fails the test.
      auto text = message_to_json(**schema, *message, false, most);
      ::_exit(text.ok() && text->size() > most && text->size() < 2 * most ? 0 : 1);
    } catch (...) {
      ::_exit(3);  // out of memory
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself. WIFEXITED is false when a
  // signal killed it, as an abort would, and that counts as a failure too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

class Bodies : public testing::Test {
 protected:
  SchemaPtr schema = *compile_definition(test::shop_source());
  // The descriptor belongs to the schema's pool and is valid as long as the fixture. The name has
  // to be a method of the Shop service, because the lookup gives null for any other and the result
  // is dereferenced.
  const google::protobuf::MethodDescriptor& method(const char* name) {
    return *schema->pool->FindServiceByName("test.shop.Shop")->FindMethodByName(name);
  }
};

TEST_F(Bodies, HowManyMessagesEachBodySends) {
  struct Case {
    const char* method;
    std::string body;
    std::size_t messages;
  };
  // A blank body still sends one message, and a no-break space counts as blank. For Collect and
  // Chat an array sends one message per element, so [] sends none, while a lone object sends one.
  // White space after the object, line ends included, is allowed.
  const Case cases[] = {
      {"Echo", "", 1},          {"Echo", " \n\t ", 1},      {"List", "", 1},          {"Collect", "", 1},
      {"Chat", "\u00a0", 1},    {"Collect", "[]", 0},       {"Collect", " [ ] ", 0},  {"Collect", "[{}, {}]", 2},
      {"Chat", "{}", 1},        {"Chat", R"([{"name":"a,]"},{"count":"2"},{}])", 3},  {"Echo", "{}\n \r\n", 1},
  };
  for (const auto& c : cases) {
    auto messages = input_messages(*schema, c.body, method(c.method));
    ASSERT_TRUE(messages.ok()) << c.method << " " << c.body << ": " << messages.error();
    EXPECT_EQ(messages->size(), c.messages) << c.method << " " << c.body;
  }
  // The comma and bracket inside the string a,] must not split the array, and the elements have to
  // keep their order. The quoted "2" is read as a number.
  auto elements = input_messages(*schema, R"([{"name":"a,]"},{"count":"2"}])", method("Chat"));
  ASSERT_TRUE(elements.ok());
  EXPECT_EQ((*elements)[0]->ShortDebugString(), "name: \"a,]\"");
  EXPECT_EQ((*elements)[1]->ShortDebugString(), "count: 2");
}

TEST_F(Bodies, BodiesThatAreRefused) {
  // Echo and List take a single message, so any array is refused for them, even an empty one. The
  // Chat case is a well-formed array whose second element is no object, which is why it gets the
  // error for a message and not the one for an array.
  const std::pair<const char*, std::string> json_errors[] = {
      {"Echo", "[{}]"},        {"List", "[]"},           {"Echo", "{} {}"},         {"Echo", "{} // note"},
      {"Echo", "{\"name\":1}"}, {"Echo", "\"text\""},     {"Echo", "{\"count\":1.5}"}, {"Chat", "[{}, 5]"},
      {"Echo", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& [name, body] : json_errors) {
    auto messages = input_messages(*schema, body, method(name));
    ASSERT_FALSE(messages.ok()) << name << " " << body;
    EXPECT_THAT(messages.error(), StartsWith("Could not parse the gRPC message JSON: ")) << body;
  }
  // This array is 100001 levels deep, enough to exhaust the stack of a reader that recursed once
  // per level. It has to come back as an ordinary error.
  const std::string deep_array = "[" + std::string(100000, '[') + std::string(100000, ']') + "]";
  // These bodies fail as arrays, before their elements matter: unclosed, with a trailing comma, or
  // with text after the end. The c_str() call gives the braced list one element type, const char*,
  // from which each std::string is made.
  for (const std::string body : {"[", "[{}", "[{},]", "[] x", deep_array.c_str()}) {
    auto messages = input_messages(*schema, body, method("Collect"));
    ASSERT_FALSE(messages.ok()) << body;
    EXPECT_THAT(messages.error(), StartsWith("Could not parse the gRPC message array: ")) << body;
  }
}

TEST_F(Bodies, UnknownKeysAreSkipped) {
  // The value of an unknown key is skipped whole, nested containers included, and reading goes on
  // with the next key.
  auto message = message_from_json(*schema, method("Echo").input_type(), R"({"nope":{"deep":[1,2]},"name":"kept"})");
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ((*message)->ShortDebugString(), "name: \"kept\"");
}

TEST_F(Bodies, ResponsesInTheProtoJsonForm) {
  // The total is beyond 2 to the 53rd, 9007199254740992, above which a double no longer holds
  // every integer. Proto JSON therefore writes 64-bit integers as strings, while small stays a
  // plain number and the enum is written by name.
  auto message = message_from_json(*schema, method("Echo").output_type(),
                                   R"({"text":"t","total":"12345678901234567","items":[{"kind":"BOOK","small":3}]})");
  ASSERT_TRUE(message.ok()) << message.error();
  auto text = message_to_json(*schema, **message, false);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"text\": \"t\",\n  \"total\": \"12345678901234567\",\n  \"items\": [\n    {\n      \"kind\": \"BOOK\",\n"
            "      \"small\": 3\n    }\n  ]\n}");
  // The last argument asks for fields that are not set: here a fresh message shows its zero total,
  // still quoted, and its empty list.
  auto with_defaults = message_to_json(*schema, *schema->make(method("Echo").output_type()), true);
  ASSERT_TRUE(with_defaults.ok());
  EXPECT_EQ(*with_defaults, "{\n  \"text\": \"\",\n  \"total\": \"0\",\n  \"items\": []\n}");
}

// Enums, groups and extensions, which protobuf's JSON converter reads by
// type names alone.
class Mapping : public testing::Test {
 protected:
  // A group declares a type and a field at once: group Line makes the type Line and the field
  // line, so JSON says line where the text form says Line. M extends itself, which lets extensions
  // nest through sub. The fields real, single and wide have the same types as ext_real, ext_single
  // and ext_wide, so the two ways of reading a value can be compared.
  SchemaPtr schema = *compile_definition(R"(
    syntax = "proto2";
    package t;
    import "google/protobuf/any.proto";
    import "google/protobuf/struct.proto";
    enum Color { RED = 0; GREEN = 1; }
    message M {
      optional string memo = 1;
      optional group Line = 2 { optional string item = 3; optional int32 qty = 4; }
      repeated group Part = 5 { optional string name = 6; }
      optional Color color = 7;
      repeated Color colors = 8;
      map<string, Color> by_name = 9;
      map<string, M> children = 10;
      repeated M list = 11;
      optional google.protobuf.Any any = 12;
      optional M child = 13;
      optional google.protobuf.Value value = 14;
      optional double real = 15;
      optional float single = 16;
      optional uint64 wide = 17;
      extensions 100 to 199;
    }
    extend M {
      optional string note = 100;
      repeated int64 counts = 101;
      optional M sub = 102;
      optional Color tint = 103;
      optional bytes blob = 104;
      optional double ext_real = 105;
      optional float ext_single = 106;
      optional uint64 ext_wide = 107;
    })");
  // Declared after schema because members are initialized in that order and this one reads the
  // schema's pool. The pool owns the descriptor.
  const google::protobuf::Descriptor* type = schema->pool->FindMessageTypeByName("t.M");
};

TEST_F(Mapping, EveryRefusalIsOneSentenceWithTheFieldsPath) {
  const std::pair<std::string, std::string> refused[] = {
      {R"({"color":"GREN"})", R"((color): invalid value "GREN" for type t.Color at line 1 column 10)"},
      {R"({"colors":["RED","BLEU","GREEN"]})", R"((colors[1]): invalid value "BLEU" for type t.Color at line 1 column 18)"},
      {R"({"byName":{"a":"NOPE"}})", R"((byName["a"]): invalid value "NOPE" for type t.Color at line 1 column 16)"},
      {R"({"list":[{},{"color":"X"}]})", R"((list[1].color): invalid value "X" for type t.Color at line 1 column 22)"},
      {R"({"children":{"k":{"colors":["Y"]}}})", R"((children["k"].colors[0]): invalid value "Y" for type t.Color at line 1 column 29)"},
      {R"({"[t.tint]":"Z"})", R"(([t.tint]): invalid value "Z" for type t.Color at line 1 column 13)"},
      {R"({"list":[{"memo":1}]})", R"((list[0].memo): invalid value 1 for type string at line 1 column 18)"},
      {R"({"[t.note]":5})", R"(([t.note]): invalid value 5 for type string at line 1 column 13)"},
      {R"({"line":{"item":{}}})", R"((line.item): invalid value {…} for type string at line 1 column 17)"},
      {"{\n \"[t.sub]\": {\"[t.counts]\": [\"1\", 2.5]}}",
       R"(([t.sub].[t.counts][1]): invalid value 2.5 for type int64 at line 2 column 34)"},
  };
  for (const auto& [body, error] : refused) {
    auto message = message_from_json(*schema, type, body);
    ASSERT_FALSE(message.ok()) << body;
    EXPECT_EQ(message.error(), "Could not parse the gRPC message JSON: " + error);
  }
  // The X under nope is no error, though the same value under color would be, because skipped
  // content is not checked against a type. Unknown keys are passed over in list elements and
  // inside an Any as well, and so is an extension name the schema lacks.
  auto kept = message_from_json(*schema, type,
                                R"({"nope":{"color":"X"},"color":"GREEN","list":[{"x":1,"memo":"m"}],"[t.none]":1,)"
                                R"("any":{"@type":"type.googleapis.com/t.M","unknown":2,"memo":"in"}})");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_THAT((*kept)->ShortDebugString(), testing::AllOf(testing::HasSubstr("color: GREEN list { memo: \"m\" }"),
                                                          testing::HasSubstr("any {")));
}

TEST_F(Mapping, GroupsAndExtensionsBothWays) {
  struct Case {
    std::string json;
    std::string message;  // the message's text form
  };
  // The expected text lists fields by number and puts extensions after them, whatever their order
  // in the JSON, so [t.sub], number 102, comes before [t.tint], number 103. The base64 text AQI=
  // stands for the bytes 01 02.
  const Case cases[] = {
      {R"({"memo":"x","line":{"item":"a","qty":2}})", R"(memo: "x" Line { item: "a" qty: 2 })"},
      {R"({"part":[{"name":"p"},{}]})", R"(Part { name: "p" } Part { })"},
      {R"({"list":[{},{"line":{"qty":1}}]})", R"(list { } list { Line { qty: 1 } })"},
      {R"({"children":{"k":{"line":{"item":"deep"}}}})", R"(children { key: "k" value { Line { item: "deep" } } })"},
      {R"({"memo":"m","[t.note]":"hi","[t.counts]":["1","-2"],"[t.tint]":"GREEN","[t.blob]":"AQI=",)"
       R"("[t.sub]":{"line":{"item":"s"},"[t.note]":"inner"}})",
       R"(memo: "m" [t.note]: "hi" [t.counts]: 1 [t.counts]: -2 [t.sub] { Line { item: "s" } [t.note]: "inner" } )"
       R"([t.tint]: GREEN [t.blob]: "\001\002")"},
  };
  for (const auto& c : cases) {
    auto message = message_from_json(*schema, type, c.json);
    ASSERT_TRUE(message.ok()) << c.json << ": " << message.error();
    EXPECT_EQ((*message)->ShortDebugString(), c.message) << c.json;
    // Written back and read again, nothing is lost.
    auto text = message_to_json(*schema, **message, false);
    ASSERT_TRUE(text.ok()) << text.error();
    auto again = message_from_json(*schema, type, *text);
    ASSERT_TRUE(again.ok()) << *text << ": " << again.error();
    EXPECT_EQ((*again)->ShortDebugString(), c.message) << *text;
  }
  // With defaults shown, the converter's own empty list gives way.
  auto parts = message_from_json(*schema, type, R"({"part":[{"name":"p"}]})");
  auto shown = message_to_json(*schema, **parts, true);
  ASSERT_TRUE(shown.ok()) << shown.error();
  // The first and the last place of the key are the same only if it is written once. A second,
  // empty part list beside the real one would make them differ.
  EXPECT_EQ(shown->find("\"part\""), shown->rfind("\"part\"")) << *shown;
  // Fields in proto2 record whether they were set, so defaults that were written out come back as
  // set values: color as RED and the numbers as 0. Empty lists and maps leave no trace, and
  // message fields that were not set are not shown at all.
  EXPECT_EQ((*message_from_json(*schema, type, *shown))->ShortDebugString(), "memo: \"\" Part { name: \"p\" } color: RED real: 0 single: 0 wide: 0")
      << *shown;
  auto line = message_from_json(*schema, type, R"({"memo":"x","line":{"item":"a","qty":2}})");
  EXPECT_EQ(*message_to_json(*schema, **line, false),
            "{\n  \"memo\": \"x\",\n  \"line\": {\n    \"item\": \"a\",\n    \"qty\": 2\n  }\n}");
}

// Wherever a group or an extension stands, it is read and written as any
// field is.
TEST_F(Mapping, GroupsAndExtensionsInsideAnyAndMaps) {
  const std::string any = R"({"any":{"@type":"type.googleapis.com/t.M","line":{"item":"g"},"[t.note]":"n"}})";
  auto message = message_from_json(*schema, type, any);
  ASSERT_TRUE(message.ok()) << message.error();
  // Field 2 of an Any holds the packed message as bytes. After the group come a2 06, the key of
  // field 100 with a length-delimited value (100 * 8 + 2 = 802), then the length 1 and the n of
  // note.
  const auto& packed = (*message)->GetReflection()->GetMessage(**message, type->FindFieldByName("any"));
  // The group keeps its end tag: 13 (start of 2), 1a 01 67 (item "g"), 14 (end of 2).
  EXPECT_EQ(packed.GetReflection()->GetString(packed, packed.GetDescriptor()->FindFieldByNumber(2)),
            std::string("\x13\x1a\x01g\x14\xa2\x06\x01n", 9));
  auto written = message_to_json(*schema, **message, false);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, "{\n  \"any\": {\n    \"@type\": \"type.googleapis.com/t.M\",\n    \"line\": {\n      \"item\": \"g\"\n"
                      "    },\n    \"[t.note]\": \"n\"\n  }\n}");

  // A string key that looks like a number has to remain text: 01 must come back as 01 and not as
  // 1.
  for (const char* key : {"1", "01"}) {
    const std::string map = std::string(R"({"children":{")") + key + R"(":{"[t.note]":"x","part":[{"name":"p"}]}}})";
    auto entry = message_from_json(*schema, type, map);
    ASSERT_TRUE(entry.ok()) << map << ": " << entry.error();
    EXPECT_EQ((*entry)->ShortDebugString(),
              std::string("children { key: \"") + key + R"(" value { Part { name: "p" } [t.note]: "x" } })");
    EXPECT_EQ(*message_to_json(*schema, **entry, false),
              std::string("{\n  \"children\": {\n    \"") + key +
                  "\": {\n      \"part\": [\n        {\n          \"name\": \"p\"\n        }\n      ],\n"
                  "      \"[t.note]\": \"x\"\n    }\n  }\n}");
  }
}

TEST_F(Mapping, ExtensionsReadTheirValuesAsFieldsOfTheirType) {
  const std::pair<const char*, const char*> fields[] = {{"real", "[t.ext_real]"}, {"single", "[t.ext_single]"}, {"wide", "[t.ext_wide]"}};
  // Values at the edges of the types: 1e39 fits a double but not a float, and 18446744073709551615
  // is the largest uint64. The test does not fix which of them are accepted, only that a field and
  // an extension of one type agree.
  const char* values[] = {R"("nan")", R"("NaN")", "1e39", R"("1e39")", "3.4e38", R"("+1")", R"("-0")", "1.5", "18446744073709551615",
                          R"(" 1")", "true"};
  for (const auto& [field, extension] : fields) {
    for (const char* value : values) {
      auto as_field = message_from_json(*schema, type, std::string("{\"") + field + "\":" + value + "}");
      auto as_extension = message_from_json(*schema, type, std::string("{\"") + extension + "\":" + value + "}");
      ASSERT_EQ(as_field.ok(), as_extension.ok()) << field << " " << value;
      // Both were refused here, as the assertion above has shown them to agree, so there are no
      // values to compare.
      if (!as_field.ok()) continue;
      const auto& r = *(*as_field)->GetReflection();
      const auto* f = type->FindFieldByName(field);
      // Cuts off the brackets: [t.ext_real] has 12 characters, and the 10 from index 1 on are the
      // full name the pool knows.
      const auto* e = schema->pool->FindExtensionByName(std::string(extension).substr(1, std::strlen(extension) - 2));
      EXPECT_EQ(r.HasField(**as_field, f), r.HasField(**as_extension, e)) << field << " " << value;
      std::string a, b;
      // The values are compared as text because NaN is not equal to itself, while -0 and 0 are
      // equal as numbers but print differently. The index -1 stands for a field that is not
      // repeated.
      google::protobuf::TextFormat::PrintFieldValueToString(**as_field, f, -1, &a);
      google::protobuf::TextFormat::PrintFieldValueToString(**as_extension, e, -1, &b);
      EXPECT_EQ(a, b) << field << " " << value;
    }
  }
  // An enum number is taken whole, not cut to 32 bits.
  for (const char* body : {R"({"color":4294967297})", R"({"[t.tint]":4294967297})", R"({"colors":[-4294967295]})"}) {
    auto message = message_from_json(*schema, type, body);
    EXPECT_FALSE(message.ok()) << body << ": " << (*message)->ShortDebugString();
  }
}

// protobuf keeps a number that a closed enum lacks among the unknown
// fields; it is shown where it was given, in a map's value too.
TEST_F(Mapping, NumbersAClosedEnumLacksAreKeptAndShown) {
  const std::string body = R"({"color":7,"colors":[1,9],"byName":{"a":7}})";
  auto message = message_from_json(*schema, type, body);
  ASSERT_TRUE(message.ok()) << message.error();
  auto written = message_to_json(*schema, **message, false);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, "{\n  \"color\": 7,\n  \"colors\": [\n    \"GREEN\",\n    9\n  ],\n  \"byName\": {\n    \"a\": 7\n  }\n}");
  auto again = message_from_json(*schema, type, *written);
  ASSERT_TRUE(again.ok()) << again.error();
  // The serialized bytes include the unknown fields, so this also compares the numbers the enum
  // lacks.
  EXPECT_EQ((*again)->SerializeAsString(), (*message)->SerializeAsString());
  // An answer comes parsed from the wire, where a map's entry gets its value's
  // default beside the number: it is shown the same.
  std::unique_ptr<google::protobuf::Message> received((*message)->New());
  ASSERT_TRUE(received->ParseFromString((*message)->SerializeAsString()));
  auto shown = message_to_json(*schema, *received, false);
  // On failure the error text takes the place of the answer, so the mismatch shows the reason and
  // an absent value is not read.
  EXPECT_EQ(shown.ok() ? *shown : shown.error(), *written);
}

// What protobuf's converter would write wrongly is refused instead.
TEST_F(Mapping, ResponsesTheConverterWouldWriteWronglyAreRefused) {
  SchemaPtr wkt = *compile_definition(R"(
    syntax = "proto3";
    package w;
    import "google/protobuf/any.proto";
    import "google/protobuf/duration.proto";
    message R { google.protobuf.Duration took = 1; repeated google.protobuf.Any items = 2; string name = 3; })");
  const auto* r_type = wkt->pool->FindMessageTypeByName("w.R");
  auto message = wkt->make(r_type);
  // The submessage is made with the schema's own factory and reached through reflection. The
  // pointer refers into the message, so later changes through took alter what is written.
  auto* took = message->GetReflection()->MutableMessage(message.get(), r_type->FindFieldByName("took"), wkt->factory.get());
  took->GetReflection()->SetInt64(took, took->GetDescriptor()->FindFieldByName("seconds"), 1);
  took->GetReflection()->SetInt32(took, took->GetDescriptor()->FindFieldByName("nanos"), -1);
  auto written = message_to_json(*wkt, *message, false);
  ASSERT_FALSE(written.ok()) << *written;
  EXPECT_EQ(written.error(), "(took): a Duration of 1 seconds and -1 nanoseconds has signs that disagree");
  // With the signs in agreement the same message is accepted, which shows that the sign alone
  // caused the refusal.
  took->GetReflection()->SetInt32(took, took->GetDescriptor()->FindFieldByName("nanos"), 1);
  EXPECT_EQ(*message_to_json(*wkt, *message, false), "{\n  \"took\": \"1.000000001s\"\n}");

  auto* item = message->GetReflection()->AddMessage(message.get(), r_type->FindFieldByName("items"), wkt->factory.get());
  item->GetReflection()->SetString(item, item->GetDescriptor()->FindFieldByNumber(1), "type.googleapis.com/w.R");
  // 0x1a is field 3, name, and 05 promises five bytes where only two follow. The literal is split
  // because a and b are hex digits and would otherwise be read as part of the escape.
  item->GetReflection()->SetString(item, item->GetDescriptor()->FindFieldByNumber(2), std::string("\x1a\x05" "ab"));  // cut short
  written = message_to_json(*wkt, *message, false);
  ASSERT_FALSE(written.ok()) << *written;
  EXPECT_EQ(written.error(), "(items[0]): an Any's content does not decode as w.R");
}

// Our reader bounds the nesting of every body before anything recurses on it.
TEST_F(Mapping, NestingIsBoundedByTheReader) {
  auto repeat = [](std::string_view part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
  };
  // `levels` containers in all, each form ending in the innermost one.
  auto chain = [&](int levels) { return repeat("{\"child\":", levels - 1) + "{}" + repeat("}", levels - 1); };
  // The object around the value counts as a level too: for 3 levels this gives {"value":[[]]}, one
  // object and two lists.
  auto lists = [&](int levels) { return "{\"value\":" + repeat("[", levels - 1) + repeat("]", levels - 1) + "}"; };
  auto unknown = [&](int levels) { return "{\"nope\":" + repeat("[", levels - 1) + repeat("]", levels - 1) + "}"; };
  auto sub = [&](int levels) { return repeat("{\"[t.sub]\":", levels - 1) + "{}" + repeat("}", levels - 1); };
  // The bound has to hold on each way down: message fields, free-form values, content that is
  // skipped and extensions.
  for (const auto& form : std::vector<std::function<std::string(int)>>{chain, lists, unknown, sub}) {
    auto deepest = message_from_json(*schema, type, form(127));
    EXPECT_TRUE(deepest.ok()) << form(3) << ": " << deepest.error();
    // 127 levels pass and 128 fail, which fixes the exact bound. 100000 shows that far deeper
    // input gets the same error. Failures print the form with 3 levels, since the full text would
    // be too long to read.
    for (int levels : {128, 100000}) {
      auto deep = message_from_json(*schema, type, form(levels));
      ASSERT_FALSE(deep.ok()) << form(3);
      EXPECT_THAT(deep.error(), StartsWith("Could not parse the gRPC message JSON: recursion limit exceeded at line 1 column "));
    }
  }
}

}  // namespace
}  // namespace corvantis::grpc_exec::detail
