// Templates of json/reader.h; included by it, not on its own.
#pragma once

#include <algorithm>
#include <type_traits>

namespace corvantis::json {

namespace detail {

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
// "struct R with N elements" (or "1 element").
std::string struct_with_elements(std::string_view name, std::size_t count);

// Gives the members of a flattened record's member list that name one of its
// fields, taking each out of the list as it is handed over.
class FlatMembers final : public MapAccess {
 public:
  using Members = std::vector<std::pair<std::string, Content>>;
  // The member list is held by reference and shrinks as fields are taken, so it must outlive this
  // object. The keys are views into the field table's own text.
  FlatMembers(Members& members, std::vector<std::string_view> keys);
  ~FlatMembers() override;
  Result<std::optional<std::string>> next_key() override;
  Reader& value() override;

 private:
  Members& members_;
  std::vector<std::string_view> keys_;
  std::vector<bool> taken_;
  std::size_t next_ = 0;
  Content current_;  // the member handed out last, owned until the next
  std::unique_ptr<Reader> reader_;
};

// Fills one record from a field table, in the table's order for the array form and in the input's
// order for the object form. Values go straight into `record`, so after a failure it may be half
// filled; the readers below move it out only on success.
template <class R>
class RecordVisitor final : public StructVisitor {
 public:
  explicit RecordVisitor(const RecordSpec<R>& spec) : spec_(spec) {}

  // Pairs element i with field i. Elements past the last field are left unread here, and
  // Reader::record decides how they fail.
  Result<void> visit_seq(SeqAccess& seq) override {
    const auto& fields = spec_.fields;
    bool ended = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Reader* element = nullptr;
      if (!ended) {
        auto next = seq.next();
        if (!next) return std::move(next).failure();
        element = *next;
        // Once the array has ended, next() is not called again, and the fields that remain count
        // as absent.
        ended = element == nullptr;
      }
      if (element == nullptr) {
        // The length named is the index of the field that lacks its element: with three required
        // fields and the array [7], field 1 fails with length 1 and "3 elements". An optional
        // field keeps its default.
        if (fields[i].required)
          return fail(invalid_length(i, struct_with_elements(spec_.name, fields.size())));
        continue;
      }
      CORVANTIS_TRY(fields[i].read(*element, record));
    }
    return {};
  }

  Result<void> visit_map(MapAccess& map) override {
    const auto& fields = spec_.fields;
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::move(key).failure();
      if (!*key) break;
      auto field = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return f.key == **key; });
      if (field == fields.end()) {
        // An unknown key's value must still be consumed, or the next key would not be where the
        // walk expects it.
        CORVANTIS_TRY(map.value().skip());
        continue;
      }
      auto index = static_cast<std::size_t>(field - fields.begin());
      // A repeated key fails before its second value is read, so the first value is never
      // overwritten.
      if (seen[index]) return fail(duplicate_field(field->key));
      CORVANTIS_TRY(field->read(map.value(), record));
      seen[index] = true;
    }
    // This runs only after the last member, since a required key may stand anywhere. With several
    // missing, the first in declared order is named.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
    return {};
  }

  R record{};

 private:
  // Held by reference, so the spec must outlive the visitor.
  const RecordSpec<R>& spec_;
};

}  // namespace detail

template <class T>
Result<T> from_value(const nlohmann::json& value, const std::function<Result<T>(Reader&)>& read) {
  // The temporary reader lives until `read` returns, so the result must not point into it.
  return read(*value_reader(value));
}

template <class T>
Result<T> from_content(const Content& content, const std::function<Result<T>(Reader&)>& read) {
  return read(*content_reader(content));
}

template <class T>
Result<T> from_text(std::string_view text, const std::function<Result<T>(Reader&)>& read) {
  // An optional lets T have no default constructor. It is filled whenever `read` succeeds, so it
  // can be dereferenced once read_text has succeeded; if text follows the value, the finished
  // value is dropped.
  std::optional<T> out;
  CORVANTIS_TRY(read_text(text, [&](Reader& in) -> Result<void> {
    auto value = read(in);
    if (!value) return std::move(value).failure();
    out.emplace(std::move(value).value());
    return {};
  }));
  return std::move(*out);
}

template <class R>
Result<R> read_record(Reader& in, const RecordSpec<R>& spec) {
  detail::RecordVisitor<R> visitor(spec);
  CORVANTIS_TRY(in.record("struct " + std::string(spec.name), visitor, spec.array_form));
  return std::move(visitor.record);
}

template <class R>
Result<R> read_record_flattened(std::vector<std::pair<std::string, Content>>& members, const RecordSpec<R>& spec) {
  std::vector<std::string_view> keys;
  keys.reserve(spec.fields.size());
  for (const auto& field : spec.fields) keys.push_back(field.key);
  // Only the object form applies here, so visit_map is called directly and Reader::record is
  // bypassed.
  detail::RecordVisitor<R> visitor(spec);
  {
    detail::FlatMembers flat(members, std::move(keys));
    CORVANTIS_TRY(visitor.visit_map(flat));
  }
  return std::move(visitor.record);
}

template <class T>
Result<std::vector<T>> read_list(Reader& in, Result<T> (*element)(Reader&)) {
  // The first element that fails ends the list, and the elements read before it are dropped with
  // `out`.
  std::vector<T> out;
  CORVANTIS_TRY(in.sequence([&](Reader& item) -> Result<void> {
    auto value = element(item);
    if (!value) return std::move(value).failure();
    out.push_back(std::move(value).value());
    return {};
  }));
  return out;
}

// The member pointer is a template argument, so each instance is a plain function that fits the
// `read` pointer of Field.
template <auto Member>
Result<void> member(Reader& in, typename detail::MemberOf<decltype(Member)>::Record& record) {
  using V = typename detail::MemberOf<decltype(Member)>::Value;
  auto store = [&](auto result) -> Result<void> {
    if (!result) return std::move(result).failure();
    // The assignment comes after the check, so a failed read leaves the member as it was.
    record.*Member = std::move(result).value();
    return {};
  };
  if constexpr (std::is_same_v<V, std::string>) {
    return store(in.string());
  } else if constexpr (std::is_same_v<V, bool>) {
    return store(in.boolean());
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return store(in.u64());
  } else if constexpr (std::is_same_v<V, std::optional<std::uint64_t>>) {
    return store(in.optional_u64());
  } else {
    // The condition depends on V, so it stops the build only for a member of an unsupported type.
    static_assert(std::is_same_v<V, Content>, "member<> reads strings, booleans, u64, optional u64 and Content");
    return store(in.capture());
  }
}

}  // namespace corvantis::json
