// Body decoding: which content codings are undone, and the gzip decoder.
#include <zlib.h>

#include "http_exec/detail.h"

namespace corvantis::http_exec::detail {

// Codings are counted across all Content-Encoding headers together: "gzip" passes, "gzip, br"
// makes two and fails, and empty list elements are skipped. Names are compared exactly, so they
// must already be in lower case.
bool gzip_alone(const std::vector<HttpHeader>& headers) {
  std::vector<std::string> codings;
  for (const auto& h : headers) {
    if (h.name != "content-encoding") continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view token = ascii::trim_ows(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (!token.empty()) codings.push_back(ascii::to_lower(token));
    }
  }
  return codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip");
}

struct Gunzip::State {
  z_stream z{};
  Bytef out[64 * 1024];
  bool started = false;
  bool ended = false;
};

Gunzip::Gunzip() : state_(std::make_unique<State>()) {}

Gunzip::~Gunzip() {
  if (state_->started) inflateEnd(&state_->z);
}

bool Gunzip::feed(std::string_view in, const std::function<bool(std::string_view)>& keep) {
  auto& s = *state_;
  if (!s.started) {
    // Adding 16 makes zlib accept the gzip wrapper only, not zlib or raw deflate data.
    if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) return false;
    s.started = true;
  }
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.z.avail_in = static_cast<uInt>(in.size());
  while (s.z.avail_in > 0) {
    // The reset waits for further input, so `ended` stays true when the body stops here and
    // complete() can see it.
    if (s.ended) {
      // Another member follows.
      if (inflateReset(&s.z) != Z_OK) return false;
      s.ended = false;
    }
    s.z.next_out = s.out;
    s.z.avail_out = sizeof s.out;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
    std::size_t produced = sizeof s.out - s.z.avail_out;
    if (rc == Z_STREAM_END) s.ended = true;
    // Stopping early is the caller's choice, not bad data, hence true.
    if (produced > 0 && !keep(std::string_view(reinterpret_cast<char*>(s.out), produced))) return true;
    // No progress is possible, and going round again would loop forever.
    if (rc == Z_BUF_ERROR && produced == 0) return false;
  }
  return true;
}

// False after a body cut off inside a member, which feed() alone does not report.
bool Gunzip::complete() const { return !state_->started || state_->ended; }

}  // namespace corvantis::http_exec::detail
