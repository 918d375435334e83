// The two tree kinds: a parsed value (nlohmann::json) and buffered content.
// Neither knows a position; their failures are the bare sentences.
#include "json/messages.h"
#include "json/number_text.h"
#include "json/reader.h"
#include "text/unicode.h"

namespace corvantis::json {

namespace detail {

std::string unexpected_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string unexpected_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string unexpected_float(double value) {
  std::string out = "floating point `";
  append_double(out, value);
  out += '`';
  return out;
}
std::string unexpected_string(std::string_view value) { return "string " + text::quoted(value); }

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string elements_in(std::size_t count, std::string_view what) {
  return std::to_string(count) + (count == 1 ? " element in " : " elements in ") + std::string(what);
}
std::string struct_with_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

}  // namespace detail

using namespace detail;

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return unexpected_bool(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return unexpected_unsigned(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return unexpected_signed(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return unexpected_float(value.get<double>());
    case nlohmann::json::value_t::string: return unexpected_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
  }
  return "null";
}

std::string describe(const Content& value) {
  switch (value.type) {
    case Content::Type::null: return "null";
    case Content::Type::boolean: return unexpected_bool(value.boolean);
    case Content::Type::unsigned_integer: return unexpected_unsigned(value.u);
    case Content::Type::signed_integer: return unexpected_signed(value.i);
    case Content::Type::floating: return unexpected_float(value.f);
    case Content::Type::string: return unexpected_string(value.string);
    case Content::Type::sequence: return "sequence";
    case Content::Type::map: return "map";
  }
  return "null";
}

namespace {

Content to_content(const nlohmann::json& value) {
  Content out;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      out.type = Content::Type::boolean;
      out.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.type = Content::Type::unsigned_integer;
      out.u = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      if (auto i = value.get<std::int64_t>(); i >= 0) {
        out.type = Content::Type::unsigned_integer;
        out.u = static_cast<std::uint64_t>(i);
      } else {
        out.type = Content::Type::signed_integer;
        out.i = i;
      }
      break;
    case nlohmann::json::value_t::number_float:
      out.type = Content::Type::floating;
      out.f = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      out.type = Content::Type::string;
      out.string = value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      out.type = Content::Type::sequence;
      for (const auto& element : value) out.sequence.push_back(to_content(element));
      break;
    case nlohmann::json::value_t::object:
      out.type = Content::Type::map;
      for (const auto& [key, member] : value.items()) out.map.emplace_back(key, to_content(member));
      break;
    default:
      break;
  }
  return out;
}

// The value kind: objects hold each key once, visited in the tree's (sorted)
// order; an array read as a record must be used up.
class ValueReader final : public Reader {
 public:
  explicit ValueReader(const nlohmann::json* value = nullptr) : value_(value) {}
  void reset(const nlohmann::json* value) { value_ = value; }

  Kind kind() const override { return Kind::value; }

  Result<std::string> string() override {
    if (value_->is_string()) return value_->get_ref<const std::string&>();
    return fail(invalid_type(describe(*value_), expected_string));
  }
  Result<bool> boolean() override {
    if (value_->is_boolean()) return value_->get<bool>();
    return fail(invalid_type(describe(*value_), expected_boolean));
  }
  Result<std::uint64_t> u64() override {
    if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
    if (value_->is_number_integer()) {
      auto i = value_->get<std::int64_t>();
      if (i >= 0) return static_cast<std::uint64_t>(i);
      return fail(invalid_value(describe(*value_), expected_u64));
    }
    return fail(invalid_type(describe(*value_), expected_u64));
  }
  Result<std::optional<std::uint64_t>> optional_u64() override {
    if (value_->is_null()) return std::optional<std::uint64_t>();
    auto n = u64();
    if (!n) return std::move(n).failure();
    return std::optional<std::uint64_t>(*n);
  }
  Result<void> skip() override { return {}; }
  Result<Content> capture() override { return to_content(*value_); }

  Result<void> sequence(const std::function<Result<void>(Reader&)>& element) override {
    if (!value_->is_array()) return fail(invalid_type(describe(*value_), expected_sequence));
    ValueReader item;
    for (const auto& e : *value_) {
      item.reset(&e);
      CORVANTIS_TRY(element(item));
    }
    return {};
  }

  Result<void> record(std::string_view expected, StructVisitor& visitor, bool allow_seq) override;

 private:
  class Elements;
  class Members;

  const nlohmann::json* value_;
};

class ValueReader::Elements final : public SeqAccess {
 public:
  explicit Elements(const nlohmann::json& array) : it_(array.begin()), end_(array.end()) {}
  Result<Reader*> next() override {
    if (it_ == end_) return static_cast<Reader*>(nullptr);
    item_.reset(&*it_);
    ++it_;
    return static_cast<Reader*>(&item_);
  }
  std::size_t remaining() const { return static_cast<std::size_t>(std::distance(it_, end_)); }

 private:
  nlohmann::json::const_iterator it_, end_;
  ValueReader item_;
};

class ValueReader::Members final : public MapAccess {
 public:
  explicit Members(const nlohmann::json& object) : it_(object.begin()), end_(object.end()) {}
  Result<std::optional<std::string>> next_key() override {
    if (started_) ++it_;
    started_ = true;
    if (it_ == end_) return std::optional<std::string>();
    item_.reset(&it_.value());
    return std::optional<std::string>(it_.key());
  }
  Reader& value() override { return item_; }
  std::size_t remaining() const {
    auto it = it_;
    if (started_ && it != end_) ++it;
    return static_cast<std::size_t>(std::distance(it, end_));
  }

 private:
  nlohmann::json::const_iterator it_, end_;
  bool started_ = false;
  ValueReader item_;
};


// The buffered kind: document order, repeated keys kept; an array read as a
// record must be used up.
class ContentReader final : public Reader {
 public:
  explicit ContentReader(const Content* value = nullptr) : value_(value) {}
  void reset(const Content* value) { value_ = value; }

  Kind kind() const override { return Kind::buffered; }

  Result<std::string> string() override {
    if (value_->type == Content::Type::string) return value_->string;
    return fail(invalid_type(describe(*value_), expected_string));
  }
  Result<bool> boolean() override {
    if (value_->type == Content::Type::boolean) return value_->boolean;
    return fail(invalid_type(describe(*value_), expected_boolean));
  }
  Result<std::uint64_t> u64() override {
    if (value_->type == Content::Type::unsigned_integer) return value_->u;
    if (value_->type == Content::Type::signed_integer) {
      if (value_->i >= 0) return static_cast<std::uint64_t>(value_->i);
      return fail(invalid_value(describe(*value_), expected_u64));
    }
    return fail(invalid_type(describe(*value_), expected_u64));
  }
  Result<std::optional<std::uint64_t>> optional_u64() override {
    if (value_->type == Content::Type::null) return std::optional<std::uint64_t>();
    auto n = u64();
    if (!n) return std::move(n).failure();
    return std::optional<std::uint64_t>(*n);
  }
  Result<void> skip() override { return {}; }
  Result<Content> capture() override { return *value_; }

  Result<void> sequence(const std::function<Result<void>(Reader&)>& element) override {
    if (value_->type != Content::Type::sequence) return fail(invalid_type(describe(*value_), expected_sequence));
    ContentReader item;
    for (const auto& e : value_->sequence) {
      item.reset(&e);
      CORVANTIS_TRY(element(item));
    }
    return {};
  }

  Result<void> record(std::string_view expected, StructVisitor& visitor, bool allow_seq) override;

 private:
  class Elements;
  class Members;

  const Content* value_;
};

class ContentReader::Elements final : public SeqAccess {
 public:
  explicit Elements(const std::vector<Content>& items) : items_(items) {}
  Result<Reader*> next() override {
    if (next_ == items_.size()) return static_cast<Reader*>(nullptr);
    item_.reset(&items_[next_++]);
    return static_cast<Reader*>(&item_);
  }
  std::size_t count() const { return next_; }
  std::size_t remaining() const { return items_.size() - next_; }

 private:
  const std::vector<Content>& items_;
  std::size_t next_ = 0;
  ContentReader item_;
};

class ContentReader::Members final : public MapAccess {
 public:
  explicit Members(const std::vector<std::pair<std::string, Content>>& members) : members_(members) {}
  Result<std::optional<std::string>> next_key() override {
    if (next_ == members_.size()) return std::optional<std::string>();
    const auto& [key, value] = members_[next_++];
    item_.reset(&value);
    return std::optional<std::string>(key);
  }
  Reader& value() override { return item_; }
  std::size_t count() const { return next_; }
  std::size_t remaining() const { return members_.size() - next_; }

 private:
  const std::vector<std::pair<std::string, Content>>& members_;
  std::size_t next_ = 0;
  ContentReader item_;
};


Result<void> ValueReader::record(std::string_view expected, StructVisitor& visitor, bool allow_seq) {
  if (value_->is_array() && allow_seq) {
    Elements seq(*value_);
    CORVANTIS_TRY(visitor.visit_seq(seq));
    if (seq.remaining() != 0) return fail(invalid_length(value_->size(), "fewer elements in array"));
    return {};
  }
  if (value_->is_object()) {
    Members map(*value_);
    CORVANTIS_TRY(visitor.visit_map(map));
    if (map.remaining() != 0) return fail(invalid_length(value_->size(), "fewer elements in map"));
    return {};
  }
  return fail(invalid_type(describe(*value_), expected));
}


Result<void> ContentReader::record(std::string_view expected, StructVisitor& visitor, bool allow_seq) {
  if (value_->type == Content::Type::sequence && allow_seq) {
    Elements seq(value_->sequence);
    CORVANTIS_TRY(visitor.visit_seq(seq));
    if (auto rest = seq.remaining(); rest != 0)
      return fail(invalid_length(seq.count() + rest, elements_in(seq.count(), "sequence")));
    return {};
  }
  if (value_->type == Content::Type::map) {
    Members map(value_->map);
    CORVANTIS_TRY(visitor.visit_map(map));
    if (auto rest = map.remaining(); rest != 0)
      return fail(invalid_length(map.count() + rest, elements_in(map.count(), "map")));
    return {};
  }
  return fail(invalid_type(describe(*value_), expected));
}


}  // namespace

std::unique_ptr<Reader> value_reader(const nlohmann::json& value) { return std::make_unique<ValueReader>(&value); }
std::unique_ptr<Reader> content_reader(const Content& content) { return std::make_unique<ContentReader>(&content); }

namespace detail {

FlatMembers::FlatMembers(Members& members, std::vector<std::string_view> keys)
    : members_(members), keys_(std::move(keys)), taken_(members.size(), false) {}

FlatMembers::~FlatMembers() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (!taken_[i]) {
      if (kept != i) members_[kept] = std::move(members_[i]);
      ++kept;
    }
  members_.resize(kept);
}

Result<std::optional<std::string>> FlatMembers::next_key() {
  for (; next_ < members_.size(); ++next_) {
    auto& [key, value] = members_[next_];
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) continue;
    taken_[next_++] = true;
    current_ = std::move(value);
    reader_ = content_reader(current_);
    return std::optional<std::string>(key);
  }
  return std::optional<std::string>();
}

Reader& FlatMembers::value() { return *reader_; }

}  // namespace detail

}  // namespace corvantis::json
