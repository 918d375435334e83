// The two tree kinds: a parsed value (nlohmann::json) and buffered content.
// Neither knows a position; their failures are the bare sentences.
#include <nlohmann/json.hpp>

#include "json/messages.h"
#include "json/number_text.h"
#include "json/reader.h"
#include "text/unicode.h"

namespace corvantis::json {

namespace detail {

// Reads scalars, lists and records out of trees already in memory, through one Reader interface
// for parsed JSON values and for buffered content. TreeReader holds the reading logic, a small
// struct per tree supplies access to its nodes, and walks hand a container's items to a visitor
// one by one. The message builders word the failures. Text becomes a JSON value by way of Content.
// A flattened record is first buffered as a list of members, from which FlatMembers then takes the
// keys it was given.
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

// A tree built elsewhere may nest without bound; content taken from it nests
// no deeper than content captured from text, so that neither building nor
// dropping it can run out of stack.
constexpr int max_content_depth = 128;

// Copies a parsed value into Content, one recursive call per level. `depth` is passed by value, so
// siblings do not use up each other's allowance and only nesting counts. A failure further down is
// passed up and the partly built tree dropped.
Result<Content> to_content(const nlohmann::json& value, int depth = max_content_depth) {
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
      // Signed storage does not imply a negative number: a json built from the int 5 is a
      // number_integer. Turning it into an unsigned one here keeps signed_integer for negatives,
      // so 5 has one form however it was stored.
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
      // The count drops before the test, so 127 nested containers pass and the 128th fails: the
      // outermost takes 128 to 127, the 128th takes 1 to 0. Scalars cost nothing, empty containers
      // count.
      if (--depth == 0) return fail("recursion limit exceeded");
      out.type = Content::Type::sequence;
      for (const auto& element : value) {
        auto item = to_content(element, depth);
        if (!item) return std::move(item).failure();
        out.sequence.push_back(std::move(*item));
      }
      break;
    case nlohmann::json::value_t::object:
      if (--depth == 0) return fail("recursion limit exceeded");
      out.type = Content::Type::map;
      for (const auto& [key, member] : value.items()) {
        auto item = to_content(member, depth);
        if (!item) return std::move(item).failure();
        out.map.emplace_back(key, std::move(*item));
      }
      break;
    default:
      break;
  }
  return out;
}

// What the reader needs to know of each tree. A parsed value holds each key
// of an object once, in sorted order; buffered content keeps document order
// and repeated keys. An array read as a record must be used up, and each
// kind words the failure its own way.
struct ValueTree {
  using Node = nlohmann::json;
  static constexpr Reader::Kind kind = Reader::Kind::value;
  static bool is_null(const Node& n) { return n.is_null(); }
  // get_ptr yields null when the node holds another type, which is how TreeReader tells a mismatch
  // from a value without a separate type test.
  static const std::string* string(const Node& n) { return n.get_ptr<const Node::string_t*>(); }
  static const bool* boolean(const Node& n) { return n.get_ptr<const Node::boolean_t*>(); }
  static const std::uint64_t* unsigned_integer(const Node& n) { return n.get_ptr<const Node::number_unsigned_t*>(); }
  // nlohmann counts unsigned numbers as integers too, so this gives a pointer for a
  // number_unsigned node as well. A caller that must tell the two apart has to ask
  // unsigned_integer first.
  static const std::int64_t* signed_integer(const Node& n) { return n.get_ptr<const Node::number_integer_t*>(); }
  static const Node::array_t* sequence(const Node& n) { return n.get_ptr<const Node::array_t*>(); }
  static const Node::object_t* map(const Node& n) { return n.get_ptr<const Node::object_t*>(); }
  // Reports the full length, not the leftover: two elements read and one left gives "invalid
  // length 3, expected fewer elements in array".
  static std::string unused(std::size_t used, std::size_t rest, std::string_view what) {
    return invalid_length(used + rest, "fewer elements in " + std::string(what == "sequence" ? "array" : "map"));
  }
};

struct ContentTree {
  using Node = Content;
  static constexpr Reader::Kind kind = Reader::Kind::buffered;
  static bool is_null(const Node& n) { return n.type == Content::Type::null; }
  static const std::string* string(const Node& n) { return n.type == Content::Type::string ? &n.string : nullptr; }
  static const bool* boolean(const Node& n) { return n.type == Content::Type::boolean ? &n.boolean : nullptr; }
  static const std::uint64_t* unsigned_integer(const Node& n) {
    return n.type == Content::Type::unsigned_integer ? &n.u : nullptr;
  }
  static const std::int64_t* signed_integer(const Node& n) {
    return n.type == Content::Type::signed_integer ? &n.i : nullptr;
  }
  static const std::vector<Content>* sequence(const Node& n) {
    return n.type == Content::Type::sequence ? &n.sequence : nullptr;
  }
  static const std::vector<std::pair<std::string, Content>>* map(const Node& n) {
    return n.type == Content::Type::map ? &n.map : nullptr;
  }
  static std::string unused(std::size_t used, std::size_t rest, std::string_view what) {
    return invalid_length(used + rest, elements_in(used, what));
  }
};

Result<Content> to_content(const Content& value) { return value; }

// `Owner` readers belong to content that is read once and then dropped (a
// flattened record's members), so its texts are moved out, not copied.
template <class Tree, bool Owner = false>
class TreeReader final : public Reader {
  using Node = typename Tree::Node;

 public:
  // Keeps a bare pointer, so the node must outlive the reader. The null default serves readers
  // made before their first item, such as a walk's item_; reset has to come before a read, which
  // dereferences node_ untested.
  explicit TreeReader(const Node* node = nullptr) : node_(node) {}
  void reset(const Node* node) { node_ = node; }

  Kind kind() const override { return Tree::kind; }

  Result<std::string> string() override {
    if (auto s = Tree::string(*node_)) {
      // Leaves a moved-from string in the node, so an Owner reader can give each text only once.
      // Casting the const away relies on the node being a non-const object underneath, as current_
      // in FlatMembers is.
      if constexpr (Owner) return std::move(const_cast<std::string&>(*s));
      return *s;
    }
    return fail(invalid_type(describe(*node_), expected_string));
  }
  Result<bool> boolean() override {
    if (auto b = Tree::boolean(*node_)) return *b;
    return fail(invalid_type(describe(*node_), expected_boolean));
  }
  Result<std::uint64_t> u64() override {
    // The unsigned test must come first: for a parsed value signed_integer also answers for
    // unsigned nodes, and 18446744073709551615 seen through it would look like -1 and be refused.
    if (auto u = Tree::unsigned_integer(*node_)) return *u;
    if (auto i = Tree::signed_integer(*node_)) {
      if (*i >= 0) return static_cast<std::uint64_t>(*i);
      return fail(invalid_value(describe(*node_), expected_u64));
    }
    return fail(invalid_type(describe(*node_), expected_u64));
  }
  Result<std::optional<std::uint64_t>> optional_u64() override {
    if (Tree::is_null(*node_)) return std::optional<std::uint64_t>();
    auto n = u64();
    if (!n) return std::move(n).failure();
    return std::optional<std::uint64_t>(*n);
  }
  Result<void> skip() override { return {}; }
  Result<Content> capture() override { return to_content(*node_); }

  Result<void> sequence(const std::function<Result<void>(Reader&)>& element) override {
    auto items = Tree::sequence(*node_);
    if (!items) return fail(invalid_type(describe(*node_), expected_sequence));
    // One reader is aimed at each element in turn, so the Reader& given to the callback stands for
    // that element only during the call. Its type is this same instantiation, so Owner carries
    // down to nested elements.
    TreeReader item;
    for (const auto& e : *items) {
      item.reset(&e);
      CORVANTIS_TRY(element(item));
    }
    return {};
  }

  // Lets the visitor pull items from an array by position or from an object by key, then checks
  // that none are left. The visitor's own failure comes first, ahead of one about leftovers. With
  // allow_seq false an array falls through to the invalid-type failure, worded with the caller's
  // `expected`.
  Result<void> record(std::string_view expected, StructVisitor& visitor, bool allow_seq) override {
    if (auto items = Tree::sequence(*node_); items && allow_seq) {
      ElementWalk<std::remove_cvref_t<decltype(*items)>> seq(*items);
      CORVANTIS_TRY(visitor.visit_seq(seq));
      if (seq.rest() != 0) return fail(Tree::unused(seq.used(), seq.rest(), "sequence"));
      return {};
    }
    if (auto members = Tree::map(*node_)) {
      MemberWalk<std::remove_cvref_t<decltype(*members)>> map(*members);
      CORVANTIS_TRY(visitor.visit_map(map));
      if (map.rest() != 0) return fail(Tree::unused(map.used(), map.rest(), "map"));
      return {};
    }
    return fail(invalid_type(describe(*node_), expected));
  }

 private:
  // Hands out the items of a container one at a time, counting them.
  template <class Items>
  class Walk {
   public:
    explicit Walk(const Items& items) : it_(items.begin()), end_(items.end()) {}
    std::size_t used() const { return used_; }
    std::size_t rest() const { return static_cast<std::size_t>(std::distance(it_, end_)); }

   protected:
    bool done() const { return it_ == end_; }
    const typename Items::value_type& take() {
      ++used_;
      return *it_++;
    }
    // Shared by all items of the walk: taking the next one aims it anew, so a Reader obtained
    // earlier then reads the new item.
    TreeReader item_;

   private:
    typename Items::const_iterator it_, end_;
    std::size_t used_ = 0;
  };

  template <class Items>
  class ElementWalk final : public SeqAccess, public Walk<Items> {
   public:
    using Walk<Items>::Walk;
    Result<Reader*> next() override {
      if (this->done()) return static_cast<Reader*>(nullptr);
      this->item_.reset(&this->take());
      return static_cast<Reader*>(&this->item_);
    }
  };

  template <class Items>
  class MemberWalk final : public MapAccess, public Walk<Items> {
   public:
    using Walk<Items>::Walk;
    // Aims item_ at the member's value before returning the key, so value() is ready at once. A
    // member whose value is not asked for is passed over by the next call.
    Result<std::optional<std::string>> next_key() override {
      if (this->done()) return std::optional<std::string>();
      const auto& [key, value] = this->take();
      this->item_.reset(&value);
      return std::optional<std::string>(key);
    }
    // Meaningful only after next_key has returned a key: before that item_ has no node, and past
    // the end it still points at the last member.
    Reader& value() override { return this->item_; }
  };

  const Node* node_;
};

// Moves everything out of `content`; no string is copied.
nlohmann::json to_value(Content&& content) {
  switch (content.type) {
    case Content::Type::null: return nullptr;
    case Content::Type::boolean: return content.boolean;
    case Content::Type::unsigned_integer: return content.u;
    case Content::Type::signed_integer: return content.i;
    case Content::Type::floating: return content.f;
    case Content::Type::string: return std::move(content.string);
    case Content::Type::sequence: {
      auto out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(content.sequence.size());
      for (auto& item : content.sequence) items.push_back(to_value(std::move(item)));
      return out;
    }
    case Content::Type::map: {
      auto out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      // Assigning through operator[] lets the last of repeated keys win: members a=1, b=2, a=3
      // come out as a=3, b=2.
      for (auto& [key, value] : content.map) members[std::move(key)] = to_value(std::move(value));
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// Captures the text as Content first, so the text reader's limits and failure sentences apply,
// then moves that tree into a JSON value. Repeated keys survive the first step and are merged in
// the second.
Result<nlohmann::json> parse_value(std::string_view text) {
  auto content = from_text<Content>(text, [](Reader& in) { return in.capture(); });
  if (!content) return std::move(content).failure();
  return to_value(std::move(*content));
}

namespace {

// Takes one string member, own_, and buffers the others in arrival order, repeats included, for
// the rest_ callback. The name, key and callback are only referred to, so they must outlive the
// visitor.
class BesideFlattened final : public StructVisitor {
 public:
  BesideFlattened(std::string_view name, std::string_view own,
                  const std::function<Result<void>(std::vector<std::pair<std::string, Content>>&)>& rest)
      : name_(name), own_(own), rest_(rest) {}
  Result<void> visit_seq(SeqAccess&) override {
    return fail(detail::invalid_type("sequence", "struct " + std::string(name_)));
  }
  Result<void> visit_map(MapAccess& map) override {
    std::vector<std::pair<std::string, Content>> rest;
    bool have_own = false;
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::move(key).failure();
      if (!*key) break;
      if (**key == own_) {
        // Tested before the value is read, so a repeated key is reported as a duplicate even when
        // its second value is not a string.
        if (have_own) return fail(detail::duplicate_field(own_));
        auto value = map.value().string();
        if (!value) return std::move(value).failure();
        value_ = std::move(*value);
        have_own = true;
        continue;
      }
      auto value = map.value().capture();
      if (!value) return std::move(value).failure();
      rest.emplace_back(std::move(**key), std::move(*value));
    }
    // Comes before the callback, so a record without its own member fails here and rest_ does not
    // run.
    if (!have_own) return fail(detail::missing_field(own_));
    return rest_(rest);
  }
  std::string value_;

 private:
  std::string_view name_;
  std::string_view own_;
  const std::function<Result<void>(std::vector<std::pair<std::string, Content>>&)>& rest_;
};

}  // namespace

Result<std::string> read_beside_flattened(
    Reader& in, std::string_view name, std::string_view own,
    const std::function<Result<void>(std::vector<std::pair<std::string, Content>>&)>& rest) {
  BesideFlattened visitor(name, own, rest);
  CORVANTIS_TRY(in.record("struct " + std::string(name), visitor, false));
  return std::move(visitor.value_);
}

// The reader keeps only the address of `value`, so passing a temporary would leave it dangling
// once the full expression ends.
std::unique_ptr<Reader> value_reader(const nlohmann::json& value) { return std::make_unique<TreeReader<ValueTree>>(&value); }
std::unique_ptr<Reader> content_reader(const Content& content) { return std::make_unique<TreeReader<ContentTree>>(&content); }

namespace detail {

// Claims the members whose key is in `keys` and leaves the others in the caller's vector. taken_
// gets one flag per member here, so the vector must not change size while this object lives.
FlatMembers::FlatMembers(Members& members, std::vector<std::string_view> keys)
    : members_(members), keys_(std::move(keys)), taken_(members.size(), false) {}

// Closes the gaps left by claimed members, keeping the order of the others. Of five members with 1
// and 3 taken, 0 stays, 2 moves to slot 1, 4 to slot 2, and the last two slots are erased. Removal
// waits until now because next_ and taken_ go by position, which erasing midway would shift.
FlatMembers::~FlatMembers() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (!taken_[i]) {
      // Skips moving a member onto itself, which could lose its contents.
      if (kept != i) members_[kept] = std::move(members_[i]);
      ++kept;
    }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
}

Result<std::optional<std::string>> FlatMembers::next_key() {
  for (; next_ < members_.size(); ++next_) {
    auto& [key, value] = members_[next_];
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) continue;
    // Flags the member and steps past it in one go, since the return below bypasses the loop's own
    // increment. Without that step the next call would give the same key again, with its value
    // already moved away.
    taken_[next_++] = true;
    current_ = std::move(value);
    reader_ = std::make_unique<TreeReader<ContentTree, true>>(&current_);
    return std::optional<std::string>(key);
  }
  return std::optional<std::string>();
}

// reader_ is set by next_key, so a key must have been returned before this is called. The
// reference lasts until the next key is taken.
Reader& FlatMembers::value() { return *reader_; }

}  // namespace detail

}  // namespace corvantis::json
