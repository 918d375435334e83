// Rewrites the files reflection delivered so that a descriptor pool takes
// them: unavailable imports removed, missing types given empty stand-ins.
#include <algorithm>
#include <set>

#include "grpc_exec/detail.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec::detail {
namespace {

namespace pb = google::protobuf;
using Names = std::set<std::string>;

// Names are kept with a leading dot throughout: package "a.b" gives ".a.b" and no package gives
// "", so scope + "." + name yields ".a.b.M" or ".M" without a special case. The sets and maps of
// types below are keyed by this form.
std::string file_scope(const pb::FileDescriptorProto& file) {
  return file.package().empty() ? std::string() : "." + file.package();
}

void collect_defined(const std::string& scope, const pb::RepeatedPtrField<pb::DescriptorProto>& messages,
                     const pb::RepeatedPtrField<pb::EnumDescriptorProto>& enums, Names& out) {
  for (const auto& e : enums) out.insert(scope + "." + e.name());
  for (const auto& m : messages) {
    std::string full = scope + "." + m.name();
    collect_defined(full, m.nested_type(), m.enum_type(), out);
    // Moved from after the recursion, which still reads it as the scope of the nested types.
    out.insert(std::move(full));
  }
}

Names types_defined_in(const pb::FileDescriptorProto& file) {
  Names names;
  collect_defined(file_scope(file), file.message_type(), file.enum_type(), names);
  return names;
}

// Looks a type name up from the innermost scope outwards, the way protobuf resolves relative
// names. "B.C" in scope ".a.M" is tried as ".a.M.B.C", then ".a.B.C", then ".B.C"; once the scope
// is empty there is no dot left to cut at and the search ends. Defined needs no more than count(),
// so a set of names and a map keyed by name both fit.
template <class Defined>
std::optional<std::string> resolve_name(const std::string& text, std::string scope, const Defined& defined) {
  if (!text.empty() && text.front() == '.') {
    // A leading dot makes the name absolute, so the scope plays no part.
    if (defined.count(text)) return text;
    return std::nullopt;
  }
  for (;;) {
    std::string candidate = scope + "." + text;
    if (defined.count(candidate)) return candidate;
    auto dot = scope.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    scope.resize(dot);
  }
}

// fn(text, scope, is_enum) for every type reference, in the order fields of
// each message, its nested messages, then the methods of the services.
template <class Fn>
void walk(const pb::DescriptorProto& message, const std::string& full, Fn& fn) {
  for (const auto& field : message.field()) {
    // Scalar fields carry no type name. The scope passed is the message's own full name, so that
    // its nested types are found before those of the package. A field whose type was left unset is
    // reported as a message, not an enum.
    if (!field.type_name().empty()) fn(field.type_name(), full, field.type() == pb::FieldDescriptorProto::TYPE_ENUM);
  }
  for (const auto& nested : message.nested_type()) walk(nested, full + "." + nested.name(), fn);
}

template <class Fn>
void for_each_reference(const pb::FileDescriptorProto& file, Fn fn) {
  const std::string scope = file_scope(file);
  for (const auto& message : file.message_type()) walk(message, scope + "." + message.name(), fn);
  for (const auto& service : file.service()) {
    for (const auto& method : service.method()) {
      // A service defines no types, so its methods resolve from the package. What a method takes
      // and returns are messages, hence the false.
      if (!method.input_type().empty()) fn(method.input_type(), scope, false);
      if (!method.output_type().empty()) fn(method.output_type(), scope, false);
    }
  }
}

std::string key_form(const std::string& text) { return !text.empty() && text.front() == '.' ? text : "." + text; }

// Each type's full name → the file that defines it.
std::map<std::string, std::string> defining_files(const FileMap& files) {
  std::map<std::string, std::string> defining_file;
  for (const auto& [name, file] : files) {
    // When two files define the same type, the one visited later wins. The value is the file's own
    // name, as that is what an import has to say.
    for (const auto& type : types_defined_in(file)) defining_file[type] = file.name();
  }
  return defining_file;
}

// Adds the imports the file does not list yet, itself never; whether any was.
bool add_imports(pb::FileDescriptorProto& file, const std::vector<std::string>& imports) {
  bool changed = false;
  for (const auto& import : imports) {
    // A file that imports itself is a cycle to the pool. Callers may pass the file's own name,
    // because its references often resolve to its own types.
    if (import == file.name()) continue;
    bool listed = false;
    // Reads the list as it grows, so a name that occurs twice in `imports` is added once.
    for (const auto& existing : file.dependency()) listed = listed || existing == import;
    if (listed) continue;
    file.add_dependency(import);
    changed = true;
  }
  return changed;
}

// The result may repeat a file and may include the file itself; add_imports sorts both out.
// References that resolve nowhere are passed over, and extensions are not looked at.
std::vector<std::string> import_defining_files(const pb::FileDescriptorProto& file,
                                               const std::map<std::string, std::string>& defining_file) {
  std::vector<std::string> names;
  for_each_reference(file, [&](const std::string& text, const std::string& scope, bool) {
    if (auto full = resolve_name(text, scope, defining_file)) names.push_back(defining_file.at(*full));
  });
  return names;
}

// fn(text, scope) for the type names and extendees of every extension, in
// files and in messages; the placeholder steps leave these out.
template <class Fn>
void walk_extensions(const pb::DescriptorProto& message, const std::string& full, Fn& fn) {
  for (const auto& extension : message.extension()) {
    if (!extension.type_name().empty()) fn(extension.type_name(), full);
    if (!extension.extendee().empty()) fn(extension.extendee(), full);
  }
  for (const auto& nested : message.nested_type()) walk_extensions(nested, full + "." + nested.name(), fn);
}

template <class Fn>
void for_each_extension_reference(const pb::FileDescriptorProto& file, Fn fn) {
  const std::string scope = file_scope(file);
  for (const auto& extension : file.extension()) {
    if (!extension.type_name().empty()) fn(extension.type_name(), scope);
    if (!extension.extendee().empty()) fn(extension.extendee(), scope);
  }
  for (const auto& message : file.message_type()) walk_extensions(message, scope + "." + message.name(), fn);
}

// Public and weak imports are stored as indexes into the dependency list, so dropping an entry
// shifts them. With imports a, b, c and b absent, new_index is 0, -1, 1, and a public list of 1, 2
// becomes just 1, which now means c.
void remove_unavailable_imports(pb::FileDescriptorProto& file, const Names& present, bool& lost) {
  const auto& old = file.dependency();
  std::vector<int> new_index(static_cast<std::size_t>(old.size()), -1);
  int kept = 0;
  for (int i = 0; i < old.size(); ++i) {
    if (present.count(old[i])) new_index[static_cast<std::size_t>(i)] = kept++;
  }
  lost = kept != old.size();
  auto renumber = [&](pb::RepeatedField<std::int32_t>* list) {
    pb::RepeatedField<std::int32_t> out;
    for (int entry : *list) {
      // An index that points outside the list is dropped along with those of removed imports.
      if (entry >= 0 && entry < old.size() && new_index[static_cast<std::size_t>(entry)] >= 0) {
        out.Add(new_index[static_cast<std::size_t>(entry)]);
      }
    }
    list->Swap(&out);
  };
  renumber(file.mutable_public_dependency());
  renumber(file.mutable_weak_dependency());
  pb::RepeatedPtrField<std::string> imports;
  for (const auto& name : old) {
    if (present.count(name)) *imports.Add() = name;
  }
  // Must come last: `old` refers to this very list, and renumber checks indexes against its former
  // size.
  file.mutable_dependency()->Swap(&imports);
}

// What the pool checks of a map field: its entry type is named after it.
std::string map_entry_name(const std::string& field) {
  // "phone_numbers" gives "PhoneNumbersEntry" and "fooBar" gives "FooBarEntry": a letter is raised
  // at the start or after an underscore, and the others keep their case. A digit uses up the
  // raise, so "x_1a" gives "X1aEntry".
  std::string name;
  bool upper = true;
  for (char c : field) {
    if (c == '_') {
      upper = true;
    } else {
      name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return name + "Entry";
}

// Expects the absolute spelling, with its leading dot.
bool is_options_type(const std::string& name) {
  return name.starts_with(".google.protobuf.") && name.ends_with("Options");
}

// Whether extensions or enums of a file or message are proto2 only: an
// extension of anything but options, an enum whose first value is not 0.
bool has_proto2_members(const pb::RepeatedPtrField<pb::FieldDescriptorProto>& extensions,
                        const pb::RepeatedPtrField<pb::EnumDescriptorProto>& enums) {
  for (const auto& extension : extensions) {
    if (!is_options_type(extension.extendee())) return true;
  }
  for (const auto& e : enums) {
    if (e.value_size() > 0 && e.value(0).number() != 0) return true;
  }
  return false;
}

// Whether a message uses what only proto2 allows.
bool has_proto2_features(const pb::DescriptorProto& message) {
  // Extension ranges are themselves proto2 only; proto3 has none.
  if (message.extension_range_size() > 0 || has_proto2_members(message.extension(), message.enum_type())) return true;
  for (const auto& field : message.field()) {
    if (field.type() == pb::FieldDescriptorProto::TYPE_GROUP ||
        field.label() == pb::FieldDescriptorProto::LABEL_REQUIRED || field.has_default_value()) {
      return true;
    }
  }
  return std::any_of(message.nested_type().begin(), message.nested_type().end(),
                     [](const pb::DescriptorProto& nested) { return has_proto2_features(nested); });
}

bool has_proto2_features(const pb::FileDescriptorProto& file) {
  return has_proto2_members(file.extension(), file.enum_type()) ||
         std::any_of(file.message_type().begin(), file.message_type().end(),
                     [](const pb::DescriptorProto& message) { return has_proto2_features(message); });
}

// Drops fields named like extensions (a copy of an extension inside the
// message it extends), makes extensions of fields that name what they
// extend (an extension declared inside the message) and names map entries
// after their fields.
bool repair_message(pb::DescriptorProto& message) {
  // Returns whether anything was altered, here or in a nested message.
  bool changed = false;
  auto* fields = message.mutable_field();
  const auto before = fields->size();
  for (const auto& field : *fields) {
    // Copied out before the erase below removes the originals. A field that has both an extendee
    // and a dotted name is dropped without becoming an extension.
    if (!field.extendee().empty() && !field.name().starts_with(".")) *message.add_extension() = field;
  }
  fields->erase(std::remove_if(fields->begin(), fields->end(),
                               [](const pb::FieldDescriptorProto& field) {
                                 return field.name().starts_with(".") || !field.extendee().empty();
                               }),
                fields->end());
  changed = changed || fields->size() != before;
  for (auto& field : *fields) {
    // A map is stored as a repeated field of a nested entry message, so other fields cannot be
    // one.
    if (field.label() != pb::FieldDescriptorProto::LABEL_REPEATED || field.type_name().empty()) continue;
    const auto dot = field.type_name().rfind('.');
    const std::string last = dot == std::string::npos ? field.type_name() : field.type_name().substr(dot + 1);
    const std::string wanted = map_entry_name(field.name());
    if (last == wanted) continue;
    pb::DescriptorProto* entry = nullptr;
    bool taken = false;
    for (auto& nested : *message.mutable_nested_type()) {
      // The entry must be nested in this same message and flagged as a map entry; an ordinary
      // message is not renamed, whatever its name.
      if (nested.name() == last && nested.options().map_entry()) entry = &nested;
      taken = taken || nested.name() == wanted;
    }
    // Renaming onto a name another nested type holds would define that name twice, so the field is
    // left as it is.
    if (entry == nullptr || taken) continue;
    entry->set_name(wanted);
    // Replaces the last part and keeps the qualification: for field "user_ids", ".a.M.Entry1"
    // becomes ".a.M.UserIdsEntry". The entry and the reference have to change together, or the
    // field points at nothing.
    field.set_type_name(field.type_name().substr(0, dot == std::string::npos ? 0 : dot + 1) + wanted);
    changed = true;
  }
  // The call stands left of the || so that an earlier change does not skip the repair of the
  // remaining nested messages.
  for (auto& nested : *message.mutable_nested_type()) changed = repair_message(nested) || changed;
  return changed;
}

// A server's copy of well-known types under a name of its own: the types
// are taken out and the built-in files that define them put in the map.
bool replace_well_known_copies(FileMap& files) {
  std::set<std::string> built_in;
  std::vector<std::string> emptied;
  for (auto& [name, file] : files) {
    if (file.package() != "google.protobuf" || is_well_known_name(name)) continue;
    auto take_out = [&](auto* list) {
      const auto before = list->size();
      list->erase(std::remove_if(list->begin(), list->end(),
                                 [&](const auto& type) {
                                   // Top-level types are compared by name alone, and the built-in
                                   // definition then takes the place of the server's.
                                   auto defining = well_known_file_defining("google.protobuf." + type.name());
                                   if (defining) built_in.insert(*defining);
                                   return defining.has_value();
                                 }),
                  list->end());
      return list->size() != before;
    };
    const bool messages = take_out(file.mutable_message_type());
    const bool enums = take_out(file.mutable_enum_type());
    // A file that still holds a type, service or extension of its own stays, without the copies.
    // One that is merely empty from the start is not touched, since nothing was taken out of it.
    if ((messages || enums) && file.message_type_size() == 0 && file.enum_type_size() == 0 &&
        file.service_size() == 0 && file.extension_size() == 0) {
      emptied.push_back(name);
    }
  }
  // Erased after the loop, as erasing inside it would invalidate the iterator. Other files may
  // still import the erased name: link_defining_files adds the built-in file for them, and
  // remove_unavailable_imports drops the stale import.
  for (const auto& name : emptied) files.erase(name);
  for (const auto& name : built_in) {
    // A built-in file already in the map is kept as delivered.
    if (!files.count(name)) files[name] = *well_known_file(name);
  }
  return !built_in.empty();
}

// Imports every file that defines a type one of the file's references
// (extensions included) resolves to.
bool link_defining_files(FileMap& files) {
  // Built once for the whole loop: adding imports does not change which file defines what.
  const auto defining_file = defining_files(files);
  bool changed = false;
  for (auto& [name, file] : files) {
    std::vector<std::string> needed = import_defining_files(file, defining_file);
    for_each_extension_reference(file, [&](const std::string& text, const std::string& scope) {
      if (auto full = resolve_name(text, scope, defining_file)) needed.push_back(defining_file.at(*full));
    });
    changed = add_imports(file, needed) || changed;
  }
  return changed;
}

// The pointers lead into the files themselves, so they hold as long as no message is added or
// removed.
void index_messages(const std::string& scope, pb::RepeatedPtrField<pb::DescriptorProto>& messages,
                    std::map<std::string, pb::DescriptorProto*>& out) {
  for (auto& message : messages) {
    const std::string full = scope + "." + message.name();
    out[full] = &message;
    index_messages(full, *message.mutable_nested_type(), out);
  }
}

void collect_extensions(const std::string& scope, const pb::RepeatedPtrField<pb::FieldDescriptorProto>& extensions,
                        const pb::RepeatedPtrField<pb::DescriptorProto>& messages,
                        std::vector<std::pair<const pb::FieldDescriptorProto*, std::string>>& out) {
  // The scope is kept beside the extension because its extendee may be a relative name, resolved
  // from where the extension was declared.
  for (const auto& extension : extensions) out.emplace_back(&extension, scope);
  for (const auto& message : messages) {
    const std::string full = scope + "." + message.name();
    collect_extensions(full, message.extension(), message.nested_type(), out);
  }
}

// Servers that write the end of an extension range as its last number, not
// one past it, leave that number outside the range: an extension on exactly
// the end widens the range by one.
bool widen_extension_ranges(FileMap& files) {
  std::map<std::string, pb::DescriptorProto*> messages;
  std::vector<std::pair<const pb::FieldDescriptorProto*, std::string>> extensions;
  for (auto& [name, file] : files) {
    index_messages(file_scope(file), *file.mutable_message_type(), messages);
    collect_extensions(file_scope(file), file.extension(), file.message_type(), extensions);
  }
  bool changed = false;
  for (const auto& [extension, scope] : extensions) {
    // An extendee that none of the files define has no range to widen.
    const auto extendee = resolve_name(extension->extendee(), scope, messages);
    if (!extendee) continue;
    auto& target = *messages.at(*extendee);
    const int number = extension->number();
    bool inside = false;
    // A range's end is exclusive in a descriptor: 100 to 200 covers 100 through 199.
    for (const auto& range : target.extension_range()) inside = inside || (number >= range.start() && number < range.end());
    if (inside) continue;
    for (auto& range : *target.mutable_extension_range()) {
      // A range sent as 100 to 199 with an extension numbered 199 becomes 100 to 200. A second
      // extension on 199 then counts as inside. A number farther past the end matches no range and
      // changes nothing.
      if (range.end() != number) continue;
      range.set_end(number + 1);
      changed = true;
      break;
    }
  }
  return changed;
}

}  // namespace

// Tells whether a pool would reject the set because a file without imports uses a type that
// another file defines. A name defined nowhere does not count here; that is the case
// add_placeholders deals with.
bool refused_as_sent(const FileMap& files) {
  Names all;
  for (const auto& [name, file] : files) all.merge(types_defined_in(file));
  for (const auto& [name, file] : files) {
    if (file.dependency_size() > 0) continue;
    // Without imports a file sees only its own types.
    const Names own = types_defined_in(file);
    bool refused = false;
    // The trailing pack takes up the is_enum flag that for_each_reference passes and
    // for_each_extension_reference does not, so one lambda serves both. They receive it by value,
    // but it captures by reference, so `refused` is still updated.
    auto check = [&](const std::string& text, const std::string& scope, auto&&...) {
      refused = refused || (!resolve_name(text, scope, own) && resolve_name(text, scope, all));
    };
    for_each_reference(file, check);
    for_each_extension_reference(file, check);
    if (refused) return true;
  }
  return false;
}

// The order matters. Copies of well-known types go first, so the built-in files are in the map
// when imports are linked. Messages are repaired before ranges are widened, because fields turned
// into extensions need a range too. Linking comes last, when the references and the defining files
// are settled.
bool repair_files(FileMap& files) {
  bool changed = replace_well_known_copies(files);
  for (auto& [name, file] : files) {
    for (auto& message : *file.mutable_message_type()) changed = repair_message(message) || changed;
    // Checked after the messages are repaired, since a field that became an extension can be what
    // makes the file proto2. An empty syntax already means proto2 and needs no change.
    if (file.syntax() == "proto3" && has_proto2_features(file)) {
      file.set_syntax("proto2");
      changed = true;
    }
  }
  changed = widen_extension_ranges(files) || changed;
  return link_defining_files(files) || changed;
}

// Returns the references that resolve in none of the files, in key form, each with whether it is
// used as an enum. Extensions are not included.
std::map<std::string, bool> type_references(const FileMap& files) {
  Names defined;
  for (const auto& [name, file] : files) defined.merge(types_defined_in(file));
  std::map<std::string, bool> unresolved;
  for (const auto& [name, file] : files) {
    for_each_reference(file, [&](const std::string& text, const std::string& scope, bool is_enum) {
      // If the same name is referenced several times, the last reference visited decides between
      // enum and message.
      if (!resolve_name(text, scope, defined)) unresolved[key_form(text)] = is_enum;
    });
  }
  return unresolved;
}

// Works in three steps that build on one another: imports of absent files are removed, files that
// lost one are linked to whichever present files define their types, and what still resolves
// nowhere gets an empty type in a generated file.
void add_placeholders(FileMap& files) {
  Names present;
  for (const auto& [name, file] : files) present.insert(name);
  std::vector<std::string> lost_imports;
  for (auto& [name, file] : files) {
    bool lost = false;
    remove_unavailable_imports(file, present, lost);
    if (lost) lost_imports.push_back(file.name());
  }

  const auto defining_file = defining_files(files);
  // A type that was reached through a lost import may be defined in a file that is present, so
  // these files need direct imports. Files that lost nothing keep their imports as they were.
  for (const auto& name : lost_imports) {
    auto it = files.find(name);
    if (it == files.end()) continue;
    add_imports(it->second, import_defining_files(it->second, defining_file));
  }

  const auto unresolved = type_references(files);
  if (unresolved.empty()) return;
  std::map<std::string, pb::FileDescriptorProto> placeholders;  // by package
  std::map<std::string, std::string> placeholder_of;            // key form → placeholder file
  for (const auto& [key, is_enum] : unresolved) {
    std::string_view rest = key;
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    auto dot = rest.rfind('.');
    // The last dot separates package from type: ".a.b.Foo" gives package "a.b" and type "Foo", in
    // "corvantis/missing/a.b.proto". ".Foo" has no package and goes into
    // "corvantis/missing/_.proto".
    std::string package = dot == std::string_view::npos ? std::string() : std::string(rest.substr(0, dot));
    std::string simple(dot == std::string_view::npos ? rest : rest.substr(dot + 1));
    // Missing types of one package share a file, so its name, package and syntax are set just when
    // the slot is new.
    auto [slot, created] = placeholders.try_emplace(package);
    auto& placeholder = slot->second;
    if (created) {
      placeholder.set_name("corvantis/missing/" + (package.empty() ? std::string("_") : package) + ".proto");
      if (!package.empty()) placeholder.set_package(package);
      placeholder.set_syntax("proto3");
    }
    if (is_enum) {
      auto* e = placeholder.add_enum_type();
      e->set_name(simple);
      auto* value = e->add_value();
      value->set_name(text::to_upper(simple) + "_UNSPECIFIED");
      value->set_number(0);
    } else {
      placeholder.add_message_type()->set_name(simple);
    }
    placeholder_of[key] = placeholder.name();
  }

  for (auto& [name, file] : files) {
    // A set, so that several missing types from one generated file add a single import; a
    // dependency listed twice is an error to the pool.
    Names needed;
    for_each_reference(file, [&](const std::string& text, const std::string&, bool) {
      if (auto it = placeholder_of.find(key_form(text)); it != placeholder_of.end()) needed.insert(it->second);
    });
    for (const auto& import : needed) file.add_dependency(import);
  }
  for (auto& [package, placeholder] : placeholders) {
    // Copied out first, because the next line moves the descriptor that holds it.
    std::string name = placeholder.name();
    files[name] = std::move(placeholder);
  }
}

}  // namespace corvantis::grpc_exec::detail
