// UTS 46 ToASCII as the URL Standard configures it (non-transitional,
// CheckHyphens and VerifyDnsLength off, CheckBidi and CheckJoiners on), built
// on libidn2.
//
// libidn2 maps and normalises by UTS 46, but in non-transitional mode adds
// IDNA2008's own code point rules (refusing "☃"), and always applies hyphen
// rules and DNS length limits; it has no switch for any of them. So a label
// is handed to it in pieces those rules cannot trip over (one ASCII character
// with the non-ASCII run behind it, long runs cut short, a leading hyphen
// stood in for by a digit), in transitional mode with the four deviation characters hidden
// behind stand-ins, so that only UTS 46's own mapping and checks apply. The
// mapped pieces are joined and encoded here, and the joiner contexts and the
// bidi rule are checked over whole labels.
#include <idn2.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.h"
#include "text/unicode.h"
#include "url/detail.h"

namespace corvantis::url::detail {

namespace {

// A non-ASCII label this long is far past anything DNS can carry (63 bytes
// once encoded); punycode is quadratic, so refuse it rather than spin.
constexpr std::size_t kMaxLabelCodePoints = 1024;

bool decode_utf8(std::string_view in, std::u32string& out) {
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    text::Utf8Step step = text::decode_utf8(in.substr(i));
    if (!step.valid) return false;
    out += step.cp;
    i += step.length;
  }
  return true;
}

void encode_utf8(std::u32string_view in, std::string& out) {
  for (char32_t cp : in) text::append_utf8(out, cp);
}

// RFC 3492's parameters and bias adaptation, shared by both directions.
constexpr std::uint64_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;

std::uint64_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint64_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// RFC 3492 encoding; libidn2 keeps its encoder to itself.
bool punycode_encode(std::u32string_view in, std::string& out) {
  auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::uint64_t basic = 0;
  for (char32_t c : in)
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++basic;
    }
  if (basic > 0) out += '-';
  std::uint64_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < in.size()) {
    char32_t m = 0x10ffff + 1;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint64_t k = kBase;; k += kBase) {
        const std::uint64_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

// RFC 3492 decoding. libidn2's decoder refuses basic code points other than
// letters, digits and hyphens, which UTS 46 without the STD3 rules allows.
bool punycode_decode(std::string_view in, std::u32string& out) {
  constexpr std::uint64_t kLimit = 0x7fffffff;
  const std::size_t start = out.size();
  const auto delimiter = in.rfind('-');
  std::size_t pos = 0;
  if (delimiter != std::string_view::npos && delimiter > 0) {
    for (std::size_t k = 0; k < delimiter; ++k) {
      if (static_cast<unsigned char>(in[k]) >= 0x80) return false;
      out += static_cast<char32_t>(in[k]);
    }
    pos = delimiter + 1;
  }
  std::uint64_t n = 0x80, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return false;
      const char c = in[pos++];
      std::uint64_t digit = 0;
      if (c >= 'a' && c <= 'z')
        digit = static_cast<std::uint64_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z')
        digit = static_cast<std::uint64_t>(c - 'A');
      else if (c >= '0' && c <= '9')
        digit = static_cast<std::uint64_t>(c - '0') + 26;
      else
        return false;
      i += digit * w;
      if (i > kLimit) return false;
      const std::uint64_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (digit < t) break;
      w *= kBase - t;
      if (w > kLimit) return false;
    }
    const std::uint64_t length = out.size() - start + 1;
    bias = adapt(i - old_i, length, old_i == 0);
    n += i / length;
    i %= length;
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return false;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start + i), static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

// Appends the Unicode form of an ASCII domain, its "xn--" labels decoded.
bool decode_ace_domain(std::string_view ace, std::u32string& out) {
  for (;;) {
    const auto dot = ace.find('.');
    const std::string_view label = ace.substr(0, dot);
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      if (!punycode_decode(label.substr(4), out)) return false;
    } else {
      for (char c : label) out += static_cast<char32_t>(static_cast<unsigned char>(c));
    }
    if (dot == std::string_view::npos) return true;
    out += U'.';
    ace.remove_prefix(dot + 1);
  }
}

using Owned = std::unique_ptr<void, decltype(&idn2_free)>;

// libidn2's own round trip through punycode refuses ASCII punctuation, which
// UTS 46 without the STD3 rules allows ("a'b.é"); it is left off.
int lookup(std::u32string_view piece, int flags, std::u32string* mapped) {
  std::string utf8;
  encode_utf8(piece, utf8);
  uint8_t* ace = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(utf8.c_str()), mapped ? &ace : nullptr,
                          flags | IDN2_NO_ALABEL_ROUNDTRIP);
  Owned ace_owner(ace, &idn2_free);
  if (rc != IDN2_OK || !mapped) return rc;
  return decode_ace_domain(reinterpret_cast<const char*>(ace), *mapped) ? IDN2_OK : IDN2_PUNYCODE_BAD_INPUT;
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Single code points put to libidn2's own tests, for properties it does not
// expose otherwise.
bool is_mark(char32_t c) {
  return lookup(std::u32string_view(&c, 1), IDN2_TRANSITIONAL, nullptr) == IDN2_LEADING_COMBINING;
}
bool idna2008_disallows(char32_t c) {
  return lookup(std::u32string_view(&c, 1), IDN2_NO_TR46, nullptr) == IDN2_DISALLOWED;
}

bool is_joiner(char32_t c) { return c == 0x200c || c == 0x200d; }

// ZWJ and ZWNJ are allowed only after a virama or between joining letters.
// libidn2 checks that among its IDNA2008 tests, which come first; code
// points those tests refuse become a digit (non-joining, like them) for it.
bool fails_joiners(std::u32string_view label) {
  bool joiner = false;
  for (char32_t c : label) joiner = joiner || is_joiner(c);
  if (!joiner) return false;
  std::u32string probe(label);
  for (char32_t& c : probe)
    if (c == '-' || (c >= 0x80 && !is_joiner(c) && idna2008_disallows(c))) c = '0';
  const int rc = lookup(probe, IDN2_NO_TR46, nullptr);
  return rc == IDN2_CONTEXTJ || rc == IDN2_CONTEXTJ_NO_RULE;
}

// Bidi classes as far as the bidi rule needs them. libidn2 keeps its table to
// itself: right-to-left scripts are known by their blocks, marks and symbols
// by libidn2's verdicts on them, and other letters count as left-to-right.
enum class Bidi { L, R, AN, EN, ES, CS, ET, ON, BN, NSM };

bool is_arabic_number(char32_t c) {
  return in(c, 0x660, 0x669) || in(c, 0x66b, 0x66c) || c == 0x6dd || in(c, 0x890, 0x891) || c == 0x8e2 ||
         in(c, 0x10e60, 0x10e7e);
}

bool is_rtl_block(char32_t c) {
  return in(c, 0x590, 0x8ff) || in(c, 0xfb1d, 0xfdff) || in(c, 0xfe70, 0xfeff) || in(c, 0x10800, 0x10fff) ||
         in(c, 0x1e800, 0x1efff);
}

Bidi bidi_class(char32_t c) {
  if (c < 0x80) {
    if (text::ascii::is_alpha(static_cast<int>(c))) return Bidi::L;
    if (text::ascii::is_digit(static_cast<int>(c))) return Bidi::EN;
    if (c == '+' || c == '-') return Bidi::ES;
    if (c == ',' || c == '.' || c == '/' || c == ':') return Bidi::CS;
    if (c == '#' || c == '$' || c == '%') return Bidi::ET;
    return Bidi::ON;
  }
  if (is_joiner(c)) return Bidi::BN;
  if (is_arabic_number(c)) return Bidi::AN;
  if (in(c, 0x6f0, 0x6f9)) return Bidi::EN;
  const bool mark = is_mark(c);
  if (is_rtl_block(c)) return mark ? Bidi::NSM : Bidi::R;
  if (idna2008_disallows(c)) {
    // Conjoining jamo, Braille, musical symbols and regional indicators are
    // left-to-right yet refused by IDNA2008; the rest are mostly symbols and
    // punctuation.
    if (in(c, 0x1100, 0x11ff) || in(c, 0xa960, 0xa97f) || in(c, 0xd7b0, 0xd7ff) || in(c, 0x2800, 0x28ff) ||
        in(c, 0x1d000, 0x1d1ff) || in(c, 0x1f1e6, 0x1f1ff))
      return Bidi::L;
    return mark ? Bidi::NSM : Bidi::ON;
  }
  // Between two Hebrew letters only a left-to-right character breaks the
  // rule, so libidn2's bidi test tells those apart (spacing marks included).
  const char32_t probe[] = {0x5d0, c, 0x5d0};
  if (lookup(std::u32string_view(probe, 3), IDN2_NO_TR46, nullptr) == IDN2_BIDI) return Bidi::L;
  return mark ? Bidi::NSM : Bidi::ON;
}

// A label with right-to-left characters makes its domain a bidi domain.
bool has_rtl(std::u32string_view label) {
  for (char32_t c : label)
    if (is_arabic_number(c) || (is_rtl_block(c) && !in(c, 0x6f0, 0x6f9) && !is_mark(c))) return true;
  return false;
}

// The six conditions of the bidi rule for one label of a bidi domain.
bool satisfies_bidi_rule(std::u32string_view label) {
  if (label.empty()) return true;
  std::vector<Bidi> classes;
  classes.reserve(label.size());
  for (char32_t c : label) classes.push_back(bidi_class(c));
  std::size_t end = classes.size();
  while (end > 0 && classes[end - 1] == Bidi::NSM) --end;
  if (end == 0) return false;
  const Bidi first = classes.front();
  const Bidi last = classes[end - 1];
  if (first == Bidi::R) {
    bool en = false;
    bool an = false;
    for (Bidi b : classes) {
      if (b == Bidi::L) return false;
      en = en || b == Bidi::EN;
      an = an || b == Bidi::AN;
    }
    return !(en && an) && (last == Bidi::R || last == Bidi::EN || last == Bidi::AN);
  }
  if (first != Bidi::L) return false;
  for (Bidi b : classes)
    if (b == Bidi::R || b == Bidi::AN) return false;
  return last == Bidi::L || last == Bidi::EN;
}

// Transitional processing would map the deviation characters away; Yi
// syllables (valid, unmapped, never composed) stand in for them meanwhile.
constexpr char32_t kDeviations[] = {0xdf, 0x3c2, 0x200c, 0x200d};
constexpr char32_t kStandIns[] = {0xa000, 0xa001, 0xa002, 0xa003};

// Returns false, leaving the piece alone, when it holds a stand-in itself.
bool hide_deviations(std::u32string& piece) {
  for (char32_t c : piece)
    if (in(c, kStandIns[0], kStandIns[3])) return false;
  for (char32_t& c : piece)
    for (int k = 0; k < 4; ++k)
      if (c == kDeviations[k]) c = kStandIns[k];
  return true;
}

void restore_deviations(std::u32string& mapped, std::size_t from) {
  for (std::size_t i = from; i < mapped.size(); ++i)
    if (in(mapped[i], kStandIns[0], kStandIns[3])) mapped[i] = kDeviations[mapped[i] - kStandIns[0]];
}

bool starts_with_ace(std::u32string_view s) {
  return s.size() >= 4 && s[0] == 'x' && s[1] == 'n' && s[2] == '-' && s[3] == '-';
}

bool is_ascii(std::u32string_view s) {
  for (char32_t c : s)
    if (c >= 0x80) return false;
  return true;
}

// Mappings done ahead of libidn2: the hyphens that map to "-" (so that its
// hyphen rules cannot see them), and UTS 46 changes newer than its table.
void premap(std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    switch (c) {
      case 0xfe63: case 0xff0d: out += U'-'; break;
      case 0x1e9e: out += char32_t{0xdf}; break;     // ẞ now maps to ß
      case 0x04c0: out += char32_t{0x04cf}; break;   // Ӏ
      case 0x2183: out += char32_t{0x2184}; break;   // Ↄ
      case 0x2f868: out += char32_t{0x36fc}; break;  // a CJK compatibility ideograph
      case 0x180e: case 0x206a: case 0x206b: case 0x206c: case 0x206d: case 0x206e: case 0x206f:
        break;  // now ignored
      default: out += c;
    }
  }
  s = std::move(out);
}

bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xff0e || c == 0xff61; }

// Appends one mapped label (no dots) in ASCII form.
bool append_mapped_label(std::u32string_view label, std::string& out) {
  if (is_ascii(label)) {
    encode_utf8(label, out);
    return true;
  }
  if (starts_with_ace(label) || label.size() > kMaxLabelCodePoints || fails_joiners(label)) return false;
  out += "xn--";
  return punycode_encode(label, out);
}

// Long non-ASCII runs are cut so that no piece outgrows libidn2's 63-byte
// label. A cut goes before a character that normalisation never joins to
// what precedes it and that maps to something of its own: not a mark, a
// conjoining vowel or final jamo, a joiner or an ignored character.
constexpr std::size_t kPieceLength = 8;

bool starts_piece(char32_t c) {
  if (in(c, 0x1160, 0x11ff) || in(c, 0xd7b0, 0xd7ff) || is_joiner(c)) return false;
  std::u32string mapped;
  return lookup(std::u32string_view(&c, 1), IDN2_TRANSITIONAL, &mapped) == IDN2_OK && !mapped.empty();
}

// Maps one label; mapping may itself produce dots, so the result is split
// into labels again.
bool map_label(std::u32string_view label, std::vector<std::u32string>& labels) {
  if (label.size() > kMaxLabelCodePoints && !is_ascii(label)) return false;
  std::u32string mapped;
  mapped.reserve(label.size());
  for (std::size_t i = 0; i < label.size();) {
    std::size_t j = i + 1;
    while (j < label.size() && label[j] >= 0x80 && !(j - i >= kPieceLength && starts_piece(label[j]))) ++j;
    std::u32string piece(label.substr(i, j - i));
    i = j;
    if (piece.size() == 1 && piece[0] < 0x80) {
      const char32_t c = piece[0];
      mapped += c >= 'A' && c <= 'Z' ? c + 32 : c;
      continue;
    }
    const bool hyphen = piece[0] == '-';
    if (hyphen) piece[0] = '0';
    const bool stand_ins = hide_deviations(piece);
    const std::size_t at = mapped.size();
    if (lookup(piece, stand_ins ? IDN2_TRANSITIONAL : IDN2_NONTRANSITIONAL, &mapped) != IDN2_OK) return false;
    if (hyphen) mapped[at] = '-';
    if (stand_ins) restore_deviations(mapped, at);
  }
  std::u32string_view rest(mapped);
  for (;;) {
    const auto dot = rest.find(U'.');
    labels.emplace_back(rest.substr(0, dot));
    if (dot == std::u32string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// The Unicode form of an ASCII label beginning "xn--". It is valid only when
// mapping leaves it as it is (so it is normalised and holds no disallowed or
// leading combining code point), it is not plain ASCII, and its joiners
// stand where they may.
std::optional<std::u32string> decode_ace_label(std::u32string_view label) {
  std::string ascii;
  encode_utf8(label.substr(4), ascii);
  std::u32string decoded;
  if (!punycode_decode(ascii, decoded) || is_ascii(decoded) || starts_with_ace(decoded)) return std::nullopt;
  std::vector<std::u32string> remapped;
  if (!map_label(decoded, remapped) || remapped.size() != 1 || remapped[0] != decoded || fails_joiners(decoded))
    return std::nullopt;
  return decoded;
}

}  // namespace

Result<std::string> idna_to_ascii(std::string_view domain) {
  std::u32string cps;
  if (!decode_utf8(domain, cps)) return fail(kBadIdn);
  premap(cps);
  std::vector<std::u32string> labels;
  std::u32string_view rest(cps);
  for (;;) {
    std::size_t end = 0;
    while (end < rest.size() && !is_label_separator(rest[end])) ++end;
    if (!map_label(rest.substr(0, end), labels)) return fail(kBadIdn);
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  // The bidi rule reads labels in their Unicode form.
  std::vector<std::u32string> unicode;
  unicode.reserve(labels.size());
  bool bidi_domain = false;
  for (const auto& label : labels) {
    if (is_ascii(label) && starts_with_ace(label)) {
      auto decoded = decode_ace_label(label);
      if (!decoded) return fail(kBadIdn);
      unicode.push_back(std::move(*decoded));
    } else {
      unicode.push_back(label);
    }
    bidi_domain = bidi_domain || has_rtl(unicode.back());
  }
  std::string out;
  out.reserve(domain.size() + 8);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    if ((bidi_domain && !satisfies_bidi_rule(unicode[i])) || !append_mapped_label(labels[i], out))
      return fail(kBadIdn);
  }
  return out;
}

}  // namespace corvantis::url::detail
