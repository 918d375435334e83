// The URL Standard's own conformance data, read in place beside the project.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "url/url.h"

namespace corvantis::url {
namespace {

// The data sits beside the checkout; a git worktree sits one folder deeper.
std::filesystem::path data_dir() {
  for (const char* dir : {CORVANTIS_SOURCE_DIR "/../shared/testdata/wpt-url/",
                          CORVANTIS_SOURCE_DIR "/../../shared/testdata/wpt-url/"})
    if (std::filesystem::is_directory(dir)) return dir;
  return CORVANTIS_SOURCE_DIR "/../shared/testdata/wpt-url/";
}

const std::filesystem::path kDataDir = data_dir();

// Returns null when the data folder is absent; the caller skips then.
nlohmann::json load(const char* name) {
  std::ifstream in(kDataDir / name);
  if (!in) return nullptr;
  return nlohmann::json::parse(in);
}

// The components as the standard's URL API reports them.
nlohmann::json components(const Url& u) {
  std::string port = u.port ? std::to_string(*u.port) : "";
  std::string host = u.host.value_or("");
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

TEST(UrlConformance, UrlTestData) {
  auto cases = load("urltestdata.json");
  if (cases.is_null()) GTEST_SKIP() << "no conformance data in " << kDataDir;
  int total = 0;
  int passed = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c["input"];
    std::optional<Url> base;
    if (c["base"].is_string()) {
      auto b = parse(c["base"].get<std::string>());
      ASSERT_TRUE(b.ok()) << "base " << c["base"];
      base = *b;
    }
    auto got = parse(input, base ? &*base : nullptr);
    if (c.value("failure", false)) {
      EXPECT_FALSE(got.ok()) << "input " << nlohmann::json(input) << " base " << c["base"] << " gave "
                             << (got.ok() ? got->href() : "");
      passed += !got.ok();
      continue;
    }
    if (!got.ok()) {
      ADD_FAILURE() << "input " << nlohmann::json(input) << " base " << c["base"] << " failed: " << got.error();
      continue;
    }
    const auto actual = components(*got);
    bool same = true;
    for (const auto& [key, value] : actual.items()) {
      if (!c.contains(key)) continue;
      if (c[key] != value) {
        same = false;
        ADD_FAILURE() << "input " << nlohmann::json(input) << " base " << c["base"] << ": " << key << " is " << value
                      << ", expected " << c[key];
      }
    }
    passed += same;
  }
  std::printf("urltestdata.json: %d of %d cases pass\n", passed, total);
}

TEST(UrlConformance, ToAscii) {
  auto cases = load("toascii.json");
  if (cases.is_null()) GTEST_SKIP() << "no conformance data in " << kDataDir;
  int total = 0;
  int passed = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c["input"];
    auto got = parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(got.ok()) << "host " << nlohmann::json(input) << " gave " << (got.ok() ? got->href() : "");
      passed += !got.ok();
    } else if (!got.ok()) {
      ADD_FAILURE() << "host " << nlohmann::json(input) << " failed: " << got.error();
    } else {
      EXPECT_EQ(got->host.value_or(""), c["output"].get<std::string>()) << "host " << nlohmann::json(input);
      passed += got->host == c["output"].get<std::string>();
    }
  }
  std::printf("toascii.json: %d of %d cases pass\n", passed, total);
}

TEST(UrlConformance, PercentEncoding) {
  auto cases = load("percent-encoding.json");
  if (cases.is_null()) GTEST_SKIP() << "no conformance data in " << kDataDir;
  int total = 0;
  int passed = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c["input"];
    const std::string expected = c["output"]["utf-8"];
    auto got = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(got.ok()) << nlohmann::json(input);
    EXPECT_EQ(got->query.value_or(""), expected) << nlohmann::json(input);
    EXPECT_EQ(got->fragment.value_or(""), expected) << nlohmann::json(input);
    passed += got->query == expected && got->fragment == expected;
  }
  std::printf("percent-encoding.json: %d of %d cases pass\n", passed, total);
}

}  // namespace
}  // namespace corvantis::url
