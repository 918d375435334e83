// Pasted protobuf source compiled in memory; imports reach only the
// well-known files the compiler carries.
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/compiler/plugin.pb.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <array>
#include <set>

#include "grpc_exec/detail.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec::detail {
namespace {

namespace pb = google::protobuf;

constexpr std::array<std::string_view, 12> well_known_names{
    "google/protobuf/any.proto",      "google/protobuf/api.proto",
    "google/protobuf/compiler/plugin.proto", "google/protobuf/descriptor.proto",
    "google/protobuf/duration.proto", "google/protobuf/empty.proto",
    "google/protobuf/field_mask.proto", "google/protobuf/source_context.proto",
    "google/protobuf/struct.proto",   "google/protobuf/timestamp.proto",
    "google/protobuf/type.proto",     "google/protobuf/wrappers.proto",
};


class WellKnownFiles : public pb::DescriptorDatabase {
 public:
  bool FindFileByName(const std::string& filename, pb::FileDescriptorProto* output) override {
    auto file = well_known_file(filename);
    if (!file) return false;
    *output = std::move(*file);
    return true;
  }
  bool FindFileContainingSymbol(const std::string&, pb::FileDescriptorProto*) override { return false; }
  bool FindFileContainingExtension(const std::string&, int, pb::FileDescriptorProto*) override { return false; }
};

class CollectErrors : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column, const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += filename;
    if (line >= 0) text += ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1);
    text += ": " + message;
  }
  std::string text;
};

struct SourceShape {
  int deepest = 0;        // nesting of blocks and aggregate values
  int longest_name = 0;   // dotted parts of one name
};

// What makes the source compiler slow or deep, outside strings and
// comments: it recurses once per level of nesting, and resolving a name
// costs the square of its dotted parts. Strings end where the compiler ends
// them, at a line break or a zero byte even after a backslash, and comments
// at a zero byte too, so nothing hides a level. The compiler takes a name's
// parts across spaces and comments, so those do not end a name either.
SourceShape source_shape(std::string_view text) {
  SourceShape shape;
  int depth = 0;
  int parts = 0;
  enum class Last { other, word, dot } last = Last::other;
  bool in_word = false;
  auto ends_token = [&](std::size_t i) { return i >= text.size() || text[i] == '\n' || text[i] == '\0'; };
  auto is_word = [](char c) { return text::ascii::is_alnum(c) || c == '_'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    const bool word = is_word(c);
    if (word && !in_word) {
      if (last != Last::dot) parts = 0;
      shape.longest_name = std::max(shape.longest_name, ++parts);
      last = Last::word;
    }
    in_word = word;
    if (word || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '.') {
      if (last == Last::dot) parts = 0;
      last = Last::dot;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (!ends_token(i)) ++i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto end = std::min(text.find("*/", i + 2), text.find('\0', i + 2));
      i = end == std::string_view::npos ? text.size() : end + (text[end] == '*' ? 1 : 0);
      continue;
    }
    last = Last::other;
    parts = 0;
    if (c == '"' || c == '\'') {
      for (++i; !ends_token(i) && text[i] != c; ++i) {
        if (text[i] == '\\' && !ends_token(i + 1)) ++i;
      }
    } else if (c == '{' || c == '<') {
      shape.deepest = std::max(shape.deepest, ++depth);
    } else if ((c == '}' || c == '>') && depth > 0) {
      // The compiler skips a stray closing brace and goes on, so it opens
      // no credit for later levels.
      --depth;
    }
  }
  return shape;
}

// Hands the source to the compiler in pieces and ends it early once the
// call's deadline has passed.
class DeadlineStream : public pb::io::ZeroCopyInputStream {
 public:
  DeadlineStream(std::string_view text, Deadline deadline, bool& cut) : text_(text), deadline_(deadline), cut_(cut) {}
  bool Next(const void** data, int* size) override {
    if (position_ >= text_.size()) return false;
    if (passed(deadline_)) {
      cut_ = true;
      return false;
    }
    const auto piece = std::min<std::size_t>(text_.size() - position_, 64u << 10);
    *data = text_.data() + position_;
    *size = static_cast<int>(piece);
    position_ += piece;
    return true;
  }
  void BackUp(int count) override { position_ -= static_cast<std::size_t>(count); }
  bool Skip(int count) override {
    position_ = std::min(text_.size(), position_ + static_cast<std::size_t>(count));
    return position_ < text_.size();
  }
  std::int64_t ByteCount() const override { return static_cast<std::int64_t>(position_); }

 private:
  std::string_view text_;
  Deadline deadline_;
  bool& cut_;
  std::size_t position_ = 0;
};

// Answers exactly one file name, from the pasted text.
class SingleFile : public pb::compiler::SourceTree {
 public:
  SingleFile(std::string text, Deadline deadline) : text_(std::move(text)), deadline_(deadline) {}
  pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
    if (filename != definition_file_name) return nullptr;
    return new DeadlineStream(text_, deadline_, cut_);
  }
  std::string GetLastErrorMessage() override { return "File not found."; }
  // Whether the deadline ended the text before its end.
  bool cut() const { return cut_; }

 private:
  std::string text_;
  Deadline deadline_;
  bool cut_ = false;
};

// A plain copy of a built file, JSON names included.
pb::FileDescriptorProto file_proto(const pb::FileDescriptor& file) {
  pb::FileDescriptorProto proto;
  file.CopyTo(&proto);
  file.CopyJsonNameTo(&proto);
  return proto;
}

void add_with_imports(const pb::FileDescriptor* file, std::set<std::string>& seen,
                      std::vector<pb::FileDescriptorProto>& out) {
  if (!seen.insert(file->name()).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) add_with_imports(file->dependency(i), seen, out);
  out.push_back(file_proto(*file));
}

}  // namespace

bool is_well_known_name(std::string_view name) {
  return std::find(well_known_names.begin(), well_known_names.end(), name) != well_known_names.end();
}

namespace {
const pb::DescriptorPool& built_in_pool() {
  // Registers plugin.proto, which lives in the compiler library.
  static const auto* plugin = pb::compiler::CodeGeneratorRequest::descriptor();
  (void)plugin;
  return *pb::DescriptorPool::generated_pool();
}
}  // namespace

std::optional<google::protobuf::FileDescriptorProto> well_known_file(std::string_view name) {
  if (!is_well_known_name(name)) return std::nullopt;
  const auto* file = built_in_pool().FindFileByName(std::string(name));
  if (file == nullptr) return std::nullopt;
  return file_proto(*file);
}

std::optional<std::string> well_known_file_defining(const std::string& full_name) {
  const auto* file = built_in_pool().FindFileContainingSymbol(full_name);
  if (file == nullptr || !is_well_known_name(file->name())) return std::nullopt;
  return file->name();
}

Result<SchemaPtr> compile_definition(std::string_view text, Deadline deadline) {
  if (text::trim(text).empty()) {
    return fail("The gRPC service definition is empty: paste a .proto file or turn on server reflection");
  }
  const std::string prefix = "Could not compile the gRPC service definition: ";
  if (text.size() > max_definition_bytes) {
    return fail(prefix + "the definition is larger than " + std::to_string(max_definition_bytes >> 20) + " MiB");
  }
  const auto shape = source_shape(text);
  if (shape.deepest > max_definition_nesting) {
    return fail(prefix + "the definition nests deeper than " + std::to_string(max_definition_nesting) + " levels");
  }
  if (shape.longest_name > max_definition_name_parts) {
    return fail(prefix + "a name has more than " + std::to_string(max_definition_name_parts) + " dotted parts");
  }
  SingleFile source(std::string{text}, deadline);
  WellKnownFiles well_known;
  CollectErrors errors;
  pb::compiler::SourceTreeDescriptorDatabase database(&source, &well_known);
  database.RecordErrorsTo(&errors);
  pb::DescriptorPool pool(&database, database.GetValidationErrorCollector());
  const auto* file = pool.FindFileByName(std::string(definition_file_name));
  // The source reaches the compiler only until the deadline passes.
  if (source.cut()) return fail(prefix + "the call's deadline passed while compiling");
  if (file == nullptr) return fail(prefix + (errors.text.empty() ? "the definition was not accepted" : errors.text));

  // The schema keeps plain copies, free of the compiler's state.
  std::set<std::string> seen;
  std::vector<pb::FileDescriptorProto> files;
  add_with_imports(file, seen, files);
  auto schema = pool_from_files(files);
  if (!schema) return fail(prefix + schema.error());
  return schema;
}

}  // namespace corvantis::grpc_exec::detail
