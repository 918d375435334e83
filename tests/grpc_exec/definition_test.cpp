/*
 * Hands .proto texts to compile_definition and checks either the error text or the descriptor pool
 * of the schema it returns. Blank texts have an error of their own; the other refusals share a
 * prefix, followed by the compiler's message or by the limit that was passed. For nesting and name
 * length there are also texts that only seem to pass the limit, as their braces or dots stand in
 * strings or comments.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "grpc_exec/detail.h"
#include "servers.h"

namespace corvantis::grpc_exec::detail {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* empty_text =
    "The gRPC service definition is empty: paste a .proto file or turn on server reflection";
constexpr const char* refused = "Could not compile the gRPC service definition: ";

TEST(CompileDefinition, EmptyTexts) {
  for (const char* text : {"", "   ", " \t\r\n ", "\u2003\n"}) {
    auto schema = compile_definition(text);
    ASSERT_FALSE(schema.ok());
    EXPECT_EQ(schema.error(), empty_text);
  }
}

TEST(CompileDefinition, SourcesTheCompilerRefuses) {
  // A file on disk is no import: only the built-in well-known files are.
  const std::string on_disk = std::string(CORVANTIS_SOURCE_DIR) + "/tests/grpc_exec/proto/test/catalog.proto";
  struct Case {
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {"message {", "corvantis_import.proto:1:9: "},
      {"\n\n\nmessage M { Unknown u = 1; }", "corvantis_import.proto:4:"},
      {"syntax = \"proto3\"; message M {} message M {}", "\"M\" is already defined"},
      {"syntax = \"proto3\"; import \"test/catalog.proto\";", "test/catalog.proto"},
      {"syntax = \"proto3\"; import \"" + on_disk + "\";", on_disk},
      {"syntax = \"proto3\"; import \"google/protobuf/nope.proto\";", "google/protobuf/nope.proto"},
  };
  for (const auto& c : cases) {
    auto schema = compile_definition(c.text);
    ASSERT_FALSE(schema.ok()) << c.text;
    EXPECT_THAT(schema.error(), StartsWith(refused)) << c.text;
    EXPECT_THAT(schema.error(), HasSubstr(c.detail)) << schema.error();
  }
}

TEST(CompileDefinition, DeepNestingIsRefusedBeforeTheCompilerRecurses) {
  std::string text = "syntax = \"proto3\";\n";
  // As many braces close as open, so depth alone can be the reason to refuse the text.
  for (int i = 0; i < 20000; ++i) text += "message M" + std::to_string(i) + " {\n";
  text += std::string(20000, '}');
  auto schema = compile_definition(text);
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error(), std::string(refused) + "the definition nests deeper than 128 levels");

  // Stray closing braces first: the compiler skips them and goes on.
  std::string unmatched = std::string(20000, '}') + text.substr(text.find('\n') + 1);
  // The count must not fall below zero: if 20000 stray closers took it to -20000, the 20000
  // openers after them would only bring it back to 0, and the real depth would go unseen.
  EXPECT_EQ(compile_definition(unmatched).error(), std::string(refused) + "the definition nests deeper than 128 levels");

  // Where the compiler ends a string or comment, so does the count.
  std::string nested_line;
  for (int i = 0; i < 20000; ++i) nested_line += "message M" + std::to_string(i) + " { ";
  nested_line += std::string(20000, '}');
  // The explicit lengths keep the NUL, the very character under test; a std::string made from the
  // bare literal would end before it.
  for (const std::string& opening : {std::string("\"\\\n"), std::string("'a\\\n"), std::string("\"a\0", 3),
                                     std::string("// a\0", 5), std::string("/* a\0", 5)}) {
    EXPECT_EQ(compile_definition("syntax = \"proto3\";\n" + opening + nested_line).error(),
              std::string(refused) + "the definition nests deeper than 128 levels");
  }

  std::string aggregate = "syntax = \"proto3\"; import \"google/protobuf/descriptor.proto\";\n"
                          "extend google.protobuf.FileOptions { google.protobuf.FileOptions deep = 50000; }\n"
                          "option (deep) = " + std::string(20000, '{') + std::string(20000, '}') + ";";
  EXPECT_THAT(compile_definition(aggregate).error(), HasSubstr("nests deeper"));

  // Braces inside strings and comments are no nesting.
  std::string quoted = "syntax = \"proto3\"; // " + std::string(500, '{') + "\n/* " + std::string(500, '<') +
                       " */ message M { string s = 1 [json_name = \"" + std::string(500, '{') + "\"]; }";
  // Each run of 500 is past the limit of 128, so counting even one of them would refuse the text.
  EXPECT_TRUE(compile_definition(quoted).ok()) << compile_definition(quoted).error();
}

TEST(CompileDefinition, SourcesTooCostlyToCompileAreRefusedFirst) {
  auto dotted = [](int parts, const std::string& between) {
    std::string name = "p0";
    for (int i = 1; i < parts; ++i) name += between + "p" + std::to_string(i);
    return name;
  };
  struct Case {
    std::string text;
    std::string error;  // empty: compiles
  };
  // 2u << 20 is 2 MiB of spaces, so the syntax line in front already takes the first text over.
  // Spaces and comments around the dots do not split a name, hence the 101 parts of the third are
  // refused. The fourth uses the longest name allowed: 99 package parts and M make exactly 100.
  // The 500 parts of the last stand in a string and do not count.
  const Case cases[] = {
      {"syntax = \"proto3\";\n" + std::string(2u << 20, ' '), "the definition is larger than 2 MiB"},
      {"syntax = \"proto3\"; message M { " + dotted(200000, ".") + " f = 1; }", "a name has more than 100 dotted parts"},
      {"syntax = \"proto3\"; message M { " + dotted(101, " . /* x */ ") + " f = 1; }",
       "a name has more than 100 dotted parts"},
      {"syntax = \"proto3\"; package " + dotted(99, ".") + "; message M { ." + dotted(99, ".") + ".M f = 1; }", ""},
      {"syntax = \"proto3\"; message M { string s = 1 [json_name = \"" + dotted(500, ".") + "\"]; }", ""},
  };
  for (const auto& c : cases) {
    auto schema = compile_definition(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(schema.ok()) << schema.error();
    } else {
      ASSERT_FALSE(schema.ok()) << c.error;
      EXPECT_EQ(schema.error(), refused + c.error);
    }
  }
}

TEST(CompileDefinition, TheCallsDeadlineEndsTheCompiler) {
  // The text is valid, so only the deadline, already a second old, can make this fail.
  auto schema = compile_definition("syntax = \"proto3\"; message M {}", Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error(), std::string(refused) + "the call's deadline passed while compiling");
}

TEST(CompileDefinition, WellKnownImportsAndWhatThePoolHolds) {
  const char* text = R"(

syntax = "proto3";
package p;
import "google/protobuf/empty.proto";
import "google/protobuf/struct.proto";
service S { rpc Ping(google.protobuf.Empty) returns (google.protobuf.Struct); }
)";
  auto schema = compile_definition(text);
  ASSERT_TRUE(schema.ok()) << schema.error();
  const auto& pool = *(*schema)->pool;
  EXPECT_NE(pool.FindFileByName("corvantis_import.proto"), nullptr);
  EXPECT_NE(pool.FindFileByName("google/protobuf/empty.proto"), nullptr);
  EXPECT_NE(pool.FindFileByName("google/protobuf/struct.proto"), nullptr);
  EXPECT_EQ(pool.FindFileByName("google/protobuf/timestamp.proto"), nullptr);
  EXPECT_NE(pool.FindServiceByName("p.S"), nullptr);

  // timestamp.proto is in this list too, which shows that the pool above lacks it only because
  // nothing there imports it. None of these imports is used by its text, so an unused import must
  // not count as an error.
  for (const char* name : {"google/protobuf/any.proto", "google/protobuf/api.proto",
                           "google/protobuf/compiler/plugin.proto", "google/protobuf/descriptor.proto",
                           "google/protobuf/duration.proto", "google/protobuf/field_mask.proto",
                           "google/protobuf/source_context.proto", "google/protobuf/type.proto",
                           "google/protobuf/wrappers.proto", "google/protobuf/timestamp.proto"}) {
    auto imported = compile_definition(std::string("syntax = \"proto3\"; import \"") + name + "\";");
    EXPECT_TRUE(imported.ok()) << name << ": " << imported.error();
  }
}

TEST(CompileDefinition, ATextWithoutServiceCompiles) {
  auto schema = compile_definition("syntax = \"proto2\"; message Only { optional int32 x = 1; }");
  ASSERT_TRUE(schema.ok()) << schema.error();
  // Only is a message and x its field: a name the pool knows is not enough, it has to be a service
  // and its method.
  EXPECT_FALSE(find_method(*(*schema)->pool, "Only", "x").ok());
  EXPECT_EQ(find_method(*(*schema)->pool, "a.S", "M").error(), "gRPC service a.S not found");
}

}  // namespace
}  // namespace corvantis::grpc_exec::detail
