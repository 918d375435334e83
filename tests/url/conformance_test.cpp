// The URL Standard's own conformance data, read in place beside the project.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "url/url.h"

namespace corvantis::url {
namespace {

// The build supplies the folder as a macro, so the tests don't depend on the working directory.
const std::filesystem::path kDataDir = CORVANTIS_URL_TESTDATA;

// Returns null when the data folder is absent; the caller skips then.
nlohmann::json load(const char* name) {
  // Any file that can't be opened counts as absent, while malformed JSON makes parse throw and
  // fails the test instead of skipping it.
  std::ifstream in(kDataDir / name);
  if (!in) return nullptr;
  return nlohmann::json::parse(in);
}

// The components as the standard's URL API reports them.
nlohmann::json components(const Url& u) {
  std::string port = u.port ? std::to_string(*u.port) : "";
  std::string host = u.host.value_or("");
  // An empty query or fragment is reported like a missing one, as "", although href may still show
  // the bare "?" or "#". The host includes the port only when one is set: "example.com" with 8080
  // gives "example.com:8080" as host and "example.com" as hostname.
  return {
      {"href", u.href()},
      {"origin", u.origin()},
      {"protocol", u.scheme + ":"},
      {"username", u.username},
      {"password", u.password},
      {"host", port.empty() ? host : host + ":" + port},
      {"hostname", host},
      {"port", port},
      {"pathname", u.path},
      {"search", u.query && !u.query->empty() ? "?" + *u.query : ""},
      {"hash", u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""},
  };
}

// Runs `check` on every case of a data file and prints how many pass.
template <class Check>
void run_cases(const char* name, Check check) {
  const auto cases = load(name);
  // GTEST_SKIP returns from this function only. Each test calls it as its sole statement, so
  // nothing runs after a skip.
  if (cases.is_null()) GTEST_SKIP() << "no conformance data in " << kDataDir;
  int total = 0;
  int passed = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // plain strings are comments
    ++total;
    // The returned value feeds only the printed count; the check must record its own gtest
    // failures. Three objects of which one fails print "2 of 3", and comment strings don't enter
    // the total.
    passed += check(c) ? 1 : 0;
  }
  std::printf("%s: %d of %d cases pass\n", name, passed, total);
}

TEST(UrlConformance, UrlTestData) {
  run_cases("urltestdata.json", [](const nlohmann::json& c) {
    const std::string input = c["input"];
    std::optional<Url> base;
    // A base that isn't a string means the input is parsed on its own.
    if (c["base"].is_string()) {
      auto b = parse(c["base"].get<std::string>());
      EXPECT_TRUE(b.ok()) << "base " << c["base"];
      if (!b) return false;
      // The parsed base is copied out because b ends with this block, while the parse below takes
      // a pointer to it.
      base = *b;
    }
    auto got = parse(input, base ? &*base : nullptr);
    // The "failure" key may be missing, which counts as false: such a case must parse.
    if (c.value("failure", false)) {
      EXPECT_FALSE(got.ok()) << "input " << nlohmann::json(input) << " base " << c["base"] << " gave "
                             << (got.ok() ? got->href() : "");
      return !got.ok();
    }
    if (!got.ok()) {
      ADD_FAILURE() << "input " << nlohmann::json(input) << " base " << c["base"] << " failed: " << got.error();
      return false;
    }
    // The loop carries on after a mismatch, so one run reports each component that differs.
    bool same = true;
    // The object needs a name here: items() refers to it, and a temporary could be destroyed
    // before the loop reads it.
    const auto actual = components(*got);
    for (const auto& [key, value] : actual.items()) {
      // Only components the case lists are compared, so data that omits one, such as the origin,
      // doesn't fail for it.
      if (!c.contains(key) || c[key] == value) continue;
      same = false;
      ADD_FAILURE() << "input " << nlohmann::json(input) << " base " << c["base"] << ": " << key << " is " << value
                    << ", expected " << c[key];
    }
    return same;
  });
}

TEST(UrlConformance, ToAscii) {
  run_cases("toascii.json", [](const nlohmann::json& c) {
    const std::string input = c["input"];
    // The input is tested as the host of a full URL, so the whole parser runs and not just the
    // domain conversion.
    auto got = parse("https://" + input + "/x");
    // A null output marks a host that must be refused, so parsing successfully is the failure
    // here.
    if (c["output"].is_null()) {
      EXPECT_FALSE(got.ok()) << "host " << nlohmann::json(input) << " gave " << (got.ok() ? got->href() : "");
      return !got.ok();
    }
    if (!got.ok()) {
      ADD_FAILURE() << "host " << nlohmann::json(input) << " failed: " << got.error();
      return false;
    }
    EXPECT_EQ(got->host.value_or(""), c["output"].get<std::string>()) << "host " << nlohmann::json(input);
    // This compares the optional itself, so a missing host never counts as a pass, even against an
    // empty expected string.
    return got->host == c["output"].get<std::string>();
  });
}

// Only the UTF-8 column applies: other encodings change only how a page's
// own query is written.
TEST(UrlConformance, PercentEncoding) {
  run_cases("percent-encoding.json", [](const nlohmann::json& c) {
    const std::string input = c["input"];
    const std::string expected = c["output"]["utf-8"];
    // The same input goes into both query and fragment, so one parse checks two encoders against a
    // single expected text.
    auto got = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    EXPECT_TRUE(got.ok()) << nlohmann::json(input);
    // The failure is already recorded above; returning here avoids reading a result that isn't
    // there.
    if (!got) return false;
    EXPECT_EQ(got->query.value_or(""), expected) << nlohmann::json(input);
    EXPECT_EQ(got->fragment.value_or(""), expected) << nlohmann::json(input);
    return got->query == expected && got->fragment == expected;
  });
}

}  // namespace
}  // namespace corvantis::url
