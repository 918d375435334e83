// URL parses per second: ours beside libcurl's URL API on the same inputs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

// What an API client sends: hosts, ports, paths, queries, a few IDNs and IPs.
const std::vector<std::string>& realistic() {
  static const std::vector<std::string> urls = {
      "https://api.example.com/v1/users",
      "https://api.example.com/v1/users/12345?include=profile,settings&expand=true",
      "http://localhost:8080/health",
      "http://127.0.0.1:3000/api/items?page=2&per_page=50",
      "https://user:secret@registry.example.org:8443/v2/library/nginx/manifests/latest",
      "https://www.googleapis.com/oauth2/v4/token",
      "https://login.example.com/oauth/authorize?response_type=code&client_id=abc123"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&scope=openid%20profile&state=xyz",
      "https://hooks.example.net/services/T000/B000/XXXXXXXXXXXXXXXXXXXXXXXX",
      "http://[::1]:9200/_search?q=name:foo&size=10",
      "https://graphql.example.com/graphql",
      "https://s3.eu-west-1.amazonaws.com/my-bucket/path/to/object.json?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIA%2F20240101%2Feu-west-1%2Fs3%2Faws4_request",
      "https://example.com/a/b/../c/./d?x=1#section-2",
      "HTTPS://API.EXAMPLE.COM:443/Mixed/Case/Path",
      "http://192.168.1.10/cgi-bin/status",
      "https://bücher.example/katalog?q=straße",
      "wss://stream.example.com/socket?token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig",
      "https://api.github.com/repos/owner/repo/issues?state=open&labels=bug,help%20wanted&sort=updated",
      "http://localhost:11434/v1/chat/completions",
      "https://example.org/search?q=hello+world&lang=en&page=1#results",
      "ftp://files.example.com/pub/releases/v1.2.3/archive.tar.gz",
  };
  return urls;
}

std::vector<std::string> load_wpt_inputs() {
  std::vector<std::string> inputs;
  std::ifstream in(std::filesystem::path(CORVANTIS_URL_TESTDATA) / "urltestdata.json");
  if (!in) return inputs;
  // Absolute inputs only: curl has no relative resolution of the same kind.
  for (const auto& c : nlohmann::json::parse(in))
    if (c.is_object() && c["base"].is_null()) inputs.push_back(c["input"]);
  return inputs;
}

const std::vector<std::string>& wpt() {
  static const std::vector<std::string> inputs = load_wpt_inputs();
  return inputs;
}

void run_ours(benchmark::State& state, const std::vector<std::string>& urls) {
  if (urls.empty()) {
    state.SkipWithError("no inputs");
    return;
  }
  for (auto _ : state) {
    for (const auto& u : urls) {
      // The normalised form too, as curl's side asks for it.
      auto parsed = corvantis::url::parse(u);
      if (parsed) {
        auto href = parsed->href();
        benchmark::DoNotOptimize(href.data());
      }
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}

void run_curl(benchmark::State& state, const std::vector<std::string>& urls) {
  if (urls.empty()) {
    state.SkipWithError("no inputs");
    return;
  }
  CURLU* handle = curl_url();
  for (auto _ : state) {
    for (const auto& u : urls) {
      // Any scheme, as ours takes any; and the normalised form, as ours gives.
      CURLUcode rc = curl_url_set(handle, CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME);
      char* href = nullptr;
      if (rc == CURLUE_OK && curl_url_get(handle, CURLUPART_URL, &href, 0) == CURLUE_OK) curl_free(href);
      benchmark::DoNotOptimize(rc);
    }
  }
  curl_url_cleanup(handle);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}

void OursRealistic(benchmark::State& state) { run_ours(state, realistic()); }
void CurlRealistic(benchmark::State& state) { run_curl(state, realistic()); }
void OursWpt(benchmark::State& state) { run_ours(state, wpt()); }
void CurlWpt(benchmark::State& state) { run_curl(state, wpt()); }

BENCHMARK(OursRealistic);
BENCHMARK(CurlRealistic);
BENCHMARK(OursWpt);
BENCHMARK(CurlWpt);

}  // namespace
BENCHMARK_MAIN();
