// Arbitrary bytes through the text reader, as captured content and as a
// request record; a capture written back as text must read back the same.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "records.h"

namespace {

using corvantis::Result;
using namespace corvantis::json;

void write(TextWriter& w, const Content& c) {
  switch (c.type) {
    case Content::Type::null: w.null(); break;
    case Content::Type::boolean: w.boolean(c.boolean); break;
    case Content::Type::unsigned_integer: w.number(c.u); break;
    case Content::Type::signed_integer: w.number(c.i); break;
    case Content::Type::floating: w.number(c.f); break;
    case Content::Type::string: w.string(c.string); break;
    case Content::Type::sequence:
      w.begin_array();
      for (const auto& e : c.sequence) write(w, e);
      w.end_array();
      break;
    case Content::Type::map:
      w.begin_object();
      for (const auto& [k, v] : c.map) write(w.key(k), v);
      w.end_object();
      break;
  }
}

// Numbers are assembled from their digits with a little rounding, so a float
// may come back a few units in the last place away.
bool same(const Content& a, const Content& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Content::Type::floating:
      return a.f == b.f || std::fabs(a.f - b.f) <= 1e-12 * std::fmax(std::fabs(a.f), std::fabs(b.f));
    case Content::Type::sequence:
      if (a.sequence.size() != b.sequence.size()) return false;
      for (std::size_t i = 0; i < a.sequence.size(); ++i)
        if (!same(a.sequence[i], b.sequence[i])) return false;
      return true;
    case Content::Type::map:
      if (a.map.size() != b.map.size()) return false;
      for (std::size_t i = 0; i < a.map.size(); ++i)
        if (a.map[i].first != b.map[i].first || !same(a.map[i].second, b.map[i].second)) return false;
      return true;
    default:
      return a == b;
  }
}

Result<Content> capture(Reader& in) { return in.capture(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto request = from_text<testing::Request>(text, testing::read_request);
  if (!request.ok() && request.error().find(" at line ") == std::string::npos) std::abort();

  auto content = from_text<Content>(text, capture);
  if (parse_value(text).ok() != content.ok()) std::abort();
  if (content.ok()) {
    TextWriter w;
    write(w, *content);
    auto again = from_text<Content>(w.text(), capture);
    if (!again.ok() || !same(*content, *again)) std::abort();
    (void)from_content<testing::Request>(*content, testing::read_request);
    (void)from_content<testing::StreamSend>(*content, testing::read_stream_send);
  }

  // A member found by its outline alone is the member the reader keeps.
  if (auto value = parse_value(text); value && value->is_object()) {
    auto member = member_text(text, "id");
    if (member.has_value() != value->contains("id")) std::abort();
    if (member) {
      auto id = parse_value(*member);
      if (!id || *id != (*value)["id"]) std::abort();
    }
  }

  auto tree = nlohmann::json::parse(text, nullptr, false);
  if (!tree.is_discarded()) (void)from_value<testing::Request>(tree, testing::read_request);
  return 0;
}
