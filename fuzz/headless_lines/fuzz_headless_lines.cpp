// Arbitrary bytes as the headless program's standard input, read whole and in
// pieces of every size the first byte picks. Each non-blank line gives one
// call or one refusal whatever the pieces, and the id a reply is written with
// is the id the line's own object holds.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "platform/detail.h"

using namespace corvantis::platform::headless;

namespace {

std::vector<Request> read_all(std::string_view input, std::size_t piece) {
  std::vector<Request> out;
  auto on_line = [&out](Request request) { out.push_back(std::move(request)); };
  LineReader lines;
  for (std::size_t at = 0; at < input.size(); at += piece) lines.feed(input.substr(at, piece), on_line);
  lines.finish(on_line);
  return out;
}

bool same(const Request& a, const Request& b) {
  return a.id == b.id && a.command == b.command && a.args == b.args && a.refusal == b.refusal;
}

void check(std::string_view line, const Request& request) {
  auto value = corvantis::json::parse_value(line);
  const bool object = value && value->is_object();
  if (request.refusal) {
    if (request.refusal->empty()) std::abort();
  } else if (!object || request.id == "null" || value->find("cmd") == value->end() ||
             *value->find("cmd") != request.command) {
    std::abort();
  }
  if (request.id == "null") return;
  auto id = corvantis::json::parse_value(request.id);
  if (!id || !(id->is_string() || id->is_number())) std::abort();
  // The id found without reading the whole line is the one the object holds.
  if (object && (value->find("id") == value->end() || *value->find("id") != *id)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string_view> lines;
  for (std::string_view rest = input;;) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  auto whole = read_all(input, input.size() + 1);
  auto pieces = read_all(input, piece);
  if (whole.size() != lines.size() || pieces.size() != lines.size()) std::abort();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!same(whole[i], pieces[i])) std::abort();
    check(lines[i], whole[i]);
  }
  return 0;
}
