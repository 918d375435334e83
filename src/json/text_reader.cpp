// The text kind: a one-pass pull parser over the bytes of a JSON document.
//
// Record readers pull values from it in document order, so a failure is seen
// at the place it arises and carries that place (" at line L column C"). A
// failure that comes back from a visitor without a place (missing or repeated
// field, wrong length, anything read from buffered content) takes the place
// the parser has reached by then; this is why, for instance, a missing field
// names the column after the object's closing brace.
#include "json/reader.h"
#include "json/text_scanner.h"

namespace corvantis::json {

using namespace detail;

namespace {

class TextReader final : public Reader, private TextScanner {
 public:
  explicit TextReader(std::string_view text) : TextScanner(text) {}

  Kind kind() const override { return Kind::text; }

  Result<std::string> string() override {
    CORVANTIS_TRY(begin_value());
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    if (c == '"') {
      eat();
      return parse_str();
    }
    return peek_invalid_type(expected_string);
  }

  Result<bool> boolean() override {
    CORVANTIS_TRY(begin_value());
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    if (c == 't' || c == 'f') {
      eat();
      CORVANTIS_TRY(parse_ident(c == 't' ? "rue" : "alse"));
      return c == 't';
    }
    return peek_invalid_type(expected_boolean);
  }

  Result<std::uint64_t> u64() override {
    CORVANTIS_TRY(begin_value());
    return parse_u64();
  }

  Result<std::optional<std::uint64_t>> optional_u64() override {
    CORVANTIS_TRY(begin_value());
    if (parse_whitespace() == 'n') {
      eat();
      CORVANTIS_TRY(parse_ident("ull"));
      return std::optional<std::uint64_t>();
    }
    auto n = parse_u64();
    if (!n) return std::move(n).failure();
    return std::optional<std::uint64_t>(*n);
  }

  Result<void> skip() override {
    CORVANTIS_TRY(begin_value());
    return ignore_value();
  }

  Result<Content> capture() override {
    CORVANTIS_TRY(begin_value());
    return parse_content();
  }

  Result<void> sequence(const std::function<Result<void>(Reader&)>& element) override {
    CORVANTIS_TRY(begin_value());
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    if (c != '[') return peek_invalid_type(expected_sequence);
    return in_array([&](Elements& seq) { return each_element(seq, element); });
  }

  Result<void> record(std::string_view expected, StructVisitor& visitor, bool allow_seq) override {
    CORVANTIS_TRY(begin_value());
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    if (c == '[' && allow_seq) return in_array([&](Elements& seq) { return visitor.visit_seq(seq); });
    if (c == '{') return in_object([&](Members& map) { return visitor.visit_map(map); });
    return peek_invalid_type(expected);
  }

  // Nothing but white space may follow the top value.
  Result<void> end() {
    if (parse_whitespace() >= 0) return peek_error(trailing_characters);
    return {};
  }

 private:
  // The walk through an array's elements or an object's members: where the
  // next one starts, after its comma, or that the closing bracket is reached.
  class Items {
   public:
    explicit Items(TextReader& in) : in_(in) {}
    // The first byte of the next item, or `close` after the last one.
    Result<int> step(char close, std::string_view comma_failure, std::string_view eof_failure) {
      // An item handed out but left unread is passed over.
      if (handed_ && in_.reads_ == mark_) CORVANTIS_TRY(in_.skip());
      handed_ = false;
      int c = in_.parse_whitespace();
      if (c == close) return c;
      if (c == ',' && !first_) {
        in_.eat();
        c = in_.parse_whitespace();
        if (c == close) return in_.peek_error(trailing_comma);
      } else if (c >= 0) {
        if (!first_) return in_.peek_error(comma_failure);
        first_ = false;
      } else {
        return in_.peek_error(eof_failure);
      }
      return c;
    }
    void hand() {
      handed_ = true;
      mark_ = in_.reads_;
    }

   protected:
    TextReader& in_;

   private:
    bool first_ = true;
    bool handed_ = false;
    std::uint64_t mark_ = 0;
  };

  class Elements final : public SeqAccess, Items {
   public:
    explicit Elements(TextReader& in) : Items(in) {}
    Result<Reader*> next() override {
      auto c = step(']', expected_list_comma, eof_list);
      if (!c) return std::move(c).failure();
      if (*c == ']') return static_cast<Reader*>(nullptr);
      if (*c < 0) return in_.peek_error(eof_value);
      hand();
      return static_cast<Reader*>(&in_);
    }
  };

  class Members final : public MapAccess, Items {
   public:
    explicit Members(TextReader& in) : Items(in) {}
    Result<std::optional<std::string>> next_key() override {
      auto c = step('}', expected_object_comma, eof_object);
      if (!c) return std::move(c).failure();
      if (*c == '}') return std::optional<std::string>();
      if (*c == '"') {
        in_.eat();
        auto key = in_.parse_str();
        if (!key) return std::move(key).failure();
        in_.colon_pending_ = true;
        hand();
        return std::optional<std::string>(std::move(*key));
      }
      if (*c >= 0) return in_.peek_error(key_must_be_string);
      return in_.peek_error(eof_value);
    }
    Reader& value() override { return in_; }
  };

  // The value of a member is preceded by its colon, read when the value is.
  Result<void> begin_value() {
    ++reads_;
    if (!colon_pending_) return {};
    colon_pending_ = false;
    int c = parse_whitespace();
    if (c == ':') {
      eat();
      return {};
    }
    return peek_error(c < 0 ? eof_object : expected_colon);
  }

  // Any value, kept in document order with its repeated keys.
  Result<Content> parse_content() {
    int c = parse_whitespace();
    if (c < 0) return peek_error(eof_value);
    Content out;
    switch (c) {
      case 'n': eat(); CORVANTIS_TRY(parse_ident("ull")); return out;
      case 't': case 'f':
        eat();
        CORVANTIS_TRY(parse_ident(c == 't' ? "rue" : "alse"));
        out.type = Content::Type::boolean;
        out.boolean = c == 't';
        return out;
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        if (c == '-') eat();
        auto n = parse_integer(c != '-');
        if (!n) return std::move(n).failure();
        switch (n->kind) {
          case Number::Kind::u: out.type = Content::Type::unsigned_integer; out.u = n->u; break;
          case Number::Kind::i: out.type = Content::Type::signed_integer; out.i = n->i; break;
          case Number::Kind::f: out.type = Content::Type::floating; out.f = n->f; break;
        }
        return out;
      }
      case '"': {
        eat();
        auto s = parse_str();
        if (!s) return std::move(s).failure();
        out.type = Content::Type::string;
        out.string = std::move(*s);
        return out;
      }
      case '[':
        out.type = Content::Type::sequence;
        CORVANTIS_TRY(in_array([&](Elements& seq) {
          return each_element(seq, [&](Reader&) -> Result<void> {
            auto element = capture();
            if (!element) return std::move(element).failure();
            out.sequence.push_back(std::move(*element));
            return {};
          });
        }));
        return out;
      case '{':
        out.type = Content::Type::map;
        CORVANTIS_TRY(in_object([&](Members& map) -> Result<void> {
          for (;;) {
            auto key = map.next_key();
            if (!key) return std::move(key).failure();
            if (!*key) return {};
            auto value = capture();
            if (!value) return std::move(value).failure();
            out.map.emplace_back(std::move(**key), std::move(*value));
          }
        }));
        return out;
      default: return peek_error(expected_value);
    }
  }

  // An array or object whose opening bracket is at hand, read by `body`
  // (which is given the access to its elements or members), then closed.
  // A failure from `body` without a place takes the one reached once the
  // closing bracket has been looked for.
  template <class Access, class Body>
  Result<void> in_container(Body&& body, Result<void> (TextReader::*close)()) {
    CORVANTIS_TRY(enter());
    eat();
    Access access(*this);
    auto ret = body(access);
    leave();
    auto end = (this->*close)();
    if (!ret) return fix(std::move(ret).failure());
    if (!end) return fix(std::move(end).failure());
    return {};
  }
  template <class Body>
  Result<void> in_array(Body&& body) {
    return in_container<Elements>(std::forward<Body>(body), &TextReader::end_seq);
  }
  template <class Body>
  Result<void> in_object(Body&& body) {
    return in_container<Members>(std::forward<Body>(body), &TextReader::end_map);
  }
  template <class Element>
  static Result<void> each_element(Elements& seq, Element&& element) {
    for (;;) {
      auto next = seq.next();
      if (!next) return std::move(next).failure();
      if (*next == nullptr) return {};
      CORVANTIS_TRY(element(**next));
    }
  }

  Result<void> end_seq() {
    int c = parse_whitespace();
    if (c == ']') {
      eat();
      return {};
    }
    if (c == ',') {
      eat();
      return peek_error(parse_whitespace() == ']' ? trailing_comma : trailing_characters);
    }
    return peek_error(c < 0 ? eof_list : trailing_characters);
  }

  Result<void> end_map() {
    int c = parse_whitespace();
    if (c == '}') {
      eat();
      return {};
    }
    if (c == ',') return peek_error(trailing_comma);
    return peek_error(c < 0 ? eof_object : trailing_characters);
  }

  bool colon_pending_ = false;
  std::uint64_t reads_ = 0;
};

}  // namespace

Result<void> read_text(std::string_view text, const std::function<Result<void>(Reader&)>& read) {
  TextReader reader(text);
  CORVANTIS_TRY(read(reader));
  return reader.end();
}

}  // namespace corvantis::json
