// Finding one member of an object by the outline of its text, where the rest
// may not parse or was cut short.
#include <gtest/gtest.h>

#include "json/reader.h"

namespace corvantis::json {
namespace {

TEST(MemberText, FindsTheLastReachableMemberByItsOwnText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"id":1e2,"cmd":"x"})", "1e2"},
      {R"( { "cmd" : "x" , "id" : "a\"b" } )", R"("a\"b")"},
      {R"({"id":1,"id":[2,{"]":"}"}]})", R"([2,{"]":"}"}])"},
      {R"({"\u0069d":3})", "3"},
      {R"({"args":{"a":"\xff"},"id":4})", "4"},
      {R"({"args":[[[[]]]],"id":5)", "5"},
      {R"({"id":6,"args":{"a":)", "6"},
      {R"({"id":7,"cmd" "x","id":8})", "7"},
      {R"({"args":{"id":9}})", std::nullopt},
      {R"({"args":[}],"id":1})", std::nullopt},
      {R"({"args":"open,"id":1})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, member] : cases) {
    auto found = member_text(text, "id");
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, member) << text;
  }
}

}  // namespace
}  // namespace corvantis::json
