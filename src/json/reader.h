// Reading records from JSON, with the exact failure sentences users see.
//
// Records arrive in three kinds of input that share one set of rules:
//   - a parsed value (command arguments): each key once, the later of repeated
//     members winning, members visited in ascending byte order of their keys;
//     failures carry no position;
//   - JSON text (the agent's request bodies, settings files): one pass in
//     document order, repeated keys seen as such, failures end with
//     " at line L column C";
//   - buffered content: a document-ordered tree captured from JSON text, with
//     repeated keys kept, for records whose keys stand at the level of an
//     enclosing record; the enclosing text reader adds its position.
//
// No JSON library gives these sentences and positions, so the reading layer is
// ours: record readers are visitors over the abstract Reader below, and each
// input kind implements Reader. nlohmann::json carries parsed values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvantis::json {

class Reader;

namespace detail {
template <class P>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};
}  // namespace detail

// A document-ordered JSON tree that keeps repeated keys (buffered content).
struct Content {
  enum class Type { null, boolean, unsigned_integer, signed_integer, floating, string, sequence, map };
  Type type = Type::null;
  bool boolean = false;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (always negative)
  double f = 0;         // floating
  std::string string;
  std::vector<Content> sequence;
  std::vector<std::pair<std::string, Content>> map;

  friend bool operator==(const Content&, const Content&) = default;
};

// Gives the elements of an array, one at a time.
class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // The next element's reader, or nullptr after the last element. The reader
  // is valid until the next call and must be read (or skipped) exactly once.
  virtual Result<Reader*> next() = 0;
};

// Gives the members of an object, one at a time, in the kind's order.
class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next member's key, or nullopt after the last member.
  virtual Result<std::optional<std::string>> next_key() = 0;
  // The reader of the value of the key just returned; read or skip it once.
  virtual Reader& value() = 0;
};

// What a record reader does with the array form and the object form.
class StructVisitor {
 public:
  virtual ~StructVisitor() = default;
  virtual Result<void> visit_seq(SeqAccess& seq) = 0;
  virtual Result<void> visit_map(MapAccess& map) = 0;
};

// One JSON value to be read, in one of the three kinds. Each method consumes
// the value; a value of another type fails with
// "invalid type: U, expected E" (or "invalid value: …" where the Part says so).
class Reader {
 public:
  enum class Kind { value, text, buffered };
  virtual ~Reader() = default;
  virtual Kind kind() const = 0;

  virtual Result<std::string> string() = 0;                         // E = "a string"
  virtual Result<bool> boolean() = 0;                               // E = "a boolean"
  virtual Result<std::uint64_t> u64() = 0;                          // E = "u64"
  virtual Result<std::optional<std::uint64_t>> optional_u64() = 0;  // null → nullopt
  virtual Result<void> skip() = 0;                                  // any value, read and dropped
  virtual Result<Content> capture() = 0;                            // any value, kept as Content

  // An array, its elements handed to `element` in order; anything else fails
  // with E = "a sequence". Trailing elements that `element` leaves unread are
  // read and dropped.
  virtual Result<void> sequence(const std::function<Result<void>(Reader&)>& element) = 0;

  // A record: an array goes to visitor.visit_seq (only when allow_seq),
  // an object to visitor.visit_map; anything else fails with E = expected
  // ("struct HttpRequest"). After visit_seq, elements it left unread fail by
  // the kind's rule: "invalid length N, expected fewer elements in array"
  // (value), "invalid length N, expected M elements in sequence" (buffered),
  // "trailing characters" / "trailing comma" (text).
  virtual Result<void> record(std::string_view expected, StructVisitor& visitor, bool allow_seq) = 0;
};

// The reader's description of a value, U in the sentences: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const nlohmann::json& value);
std::string describe(const Content& value);

// Readers for the three kinds. `read` is given the reader of the whole input.
// from_text also refuses anything after the value ("trailing characters at
// line L column C"), invalid UTF-8, a byte-order mark and nesting deeper than
// 128, and appends the position to every failure.
template <class T>
Result<T> from_value(const nlohmann::json& value, const std::function<Result<T>(Reader&)>& read);
template <class T>
Result<T> from_text(std::string_view text, const std::function<Result<T>(Reader&)>& read);
template <class T>
Result<T> from_content(const Content& content, const std::function<Result<T>(Reader&)>& read);

// JSON text read into a parsed value, with the text reader's numbers, limits
// and failure sentences; of repeated keys the later wins, as in any parsed
// value.
Result<nlohmann::json> parse_value(std::string_view text);

// The text of the last member `key` of the object that `text` holds, read
// where the rest of the text may not parse (values are passed over by their
// outline only) or was cut short; nullopt when no such member could be
// reached. The member's text itself is not checked.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);

// Non-template cores of the three entry points above.
std::unique_ptr<Reader> value_reader(const nlohmann::json& value);
std::unique_ptr<Reader> content_reader(const Content& content);
Result<void> read_text(std::string_view text, const std::function<Result<void>(Reader&)>& read);

// Records as tables of fields.

// One field of a record: its key, how its value is read into the record, and
// whether it is required ("missing field `K`"). Optional fields keep the
// record's default member value when absent.
template <class R>
struct Field {
  std::string_view key;
  Result<void> (*read)(Reader&, R&);
  bool required = false;
};

// A record: its name ("HttpRequest" gives "struct HttpRequest"), its fields in
// declared order (the order of the array form), and whether it has an array form.
template <class R>
struct RecordSpec {
  std::string_view name;
  std::span<const Field<R>> fields;
  bool array_form = true;
};

// Reads one record by its table: object form (unknown keys passed over,
// "duplicate field `K`", then "missing field `K`" in declared order) and array
// form ("invalid length N, expected struct R with M elements" while a required
// field has no element).
template <class R>
Result<R> read_record(Reader& in, const RecordSpec<R>& spec);

// Reads the members of buffered content that name fields of `spec`, taking
// them out of `members` and leaving the rest for the enclosing record.
template <class R>
Result<R> read_record_flattened(std::vector<std::pair<std::string, Content>>& members, const RecordSpec<R>& spec);

// A record of one string member of its own beside the members of an inner
// record at the same level, object form only. `own` is read where it stands
// ("duplicate field `K`", then "missing field `K`" before anything of the
// inner record); the other members are set aside and given to `rest` after
// the closing brace. Any other value fails with E = "struct NAME".
Result<std::string> read_beside_flattened(
    Reader& in, std::string_view name, std::string_view own,
    const std::function<Result<void>(std::vector<std::pair<std::string, Content>>&)>& rest);

// A list: an array whose elements are read with `element` in order.
template <class T>
Result<std::vector<T>> read_list(Reader& in, Result<T> (*element)(Reader&));

// A field reader for a member of one of the plain kinds (std::string, bool,
// std::uint64_t, std::optional<std::uint64_t>, Content), for Field tables:
//   {"method", member<&HttpRequest::method>, true}
template <auto Member>
Result<void> member(Reader& in, typename detail::MemberOf<decltype(Member)>::Record& record);

}  // namespace corvantis::json

#include "json/reader_impl.h"
