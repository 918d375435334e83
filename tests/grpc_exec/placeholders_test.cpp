/*
 * Checks how a set of file descriptors received from a server is made fit for a descriptor pool.
 * The sets are small files written in protobuf text format and held in a map by file name, so no
 * server is needed. In the fullest test, repair_files mends the files first, add_placeholders then
 * settles their imports, dependency_order sorts them and pool_from_files builds the pool. The
 * other tests take these steps singly or in shorter chains, along with the helpers that find type
 * references and decode the received bytes.
 */
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "grpc_exec/detail.h"

namespace corvantis::grpc_exec::detail {
namespace {

using google::protobuf::FileDescriptorProto;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Parses one file from text format. EXPECT is used because ASSERT can't return from a function
// with a result; on bad text the test is marked failed, the text is printed and the proto is
// returned as far as it was filled.
FileDescriptorProto file(const std::string& text) {
  FileDescriptorProto proto;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &proto)) << text;
  return proto;
}

// Keys each file by its own name, as the functions under test expect. Of two texts with the same
// name the later one wins.
FileMap map_of(std::initializer_list<std::string> texts) {
  FileMap files;
  for (const auto& text : texts) {
    auto proto = file(text);
    files[proto.name()] = proto;
  }
  return files;
}

std::vector<std::string> imports(const FileDescriptorProto& f) { return {f.dependency().begin(), f.dependency().end()}; }

// After patching, the files must make a pool.
void expect_pool(FileMap files) {
  auto schema = pool_from_files(dependency_order(std::move(files)));
  EXPECT_TRUE(schema.ok()) << schema.error();
}

// The placeholder's package is what precedes the last dot of the missing type's name.
// ".shop.Order" goes to package shop, ".shop.Order.Line" to package shop.Order, and "Money", which
// has no dot, to the file "_" without a package. The field's type decides whether a message or an
// enum is made.
TEST(Placeholders, AMissingImportBecomesAPlaceholderFilePerPackage) {
  auto files = map_of({R"(name: "app.proto" package: "app" dependency: "shop/order.proto" syntax: "proto3"
      message_type { name: "Holder"
        field { name: "order" number: 1 type: TYPE_MESSAGE type_name: ".shop.Order" }
        field { name: "status" number: 2 type: TYPE_ENUM type_name: ".shop.Status" }
        field { name: "phone" number: 3 type: TYPE_ENUM type_name: ".shop.PhoneType" }
        field { name: "line" number: 4 type: TYPE_MESSAGE type_name: ".shop.Order.Line" }
        field { name: "money" number: 5 type: TYPE_MESSAGE type_name: "Money" } })"});
  add_placeholders(files);
  EXPECT_THAT(imports(files.at("app.proto")),
              UnorderedElementsAre("corvantis/missing/shop.proto", "corvantis/missing/shop.Order.proto",
                                   "corvantis/missing/_.proto"));
  const auto& shop = files.at("corvantis/missing/shop.proto");
  EXPECT_EQ(shop.package(), "shop");
  EXPECT_EQ(shop.syntax(), "proto3");
  ASSERT_EQ(shop.message_type_size(), 1);
  EXPECT_EQ(shop.message_type(0).name(), "Order");
  // The enums come in name order, not in order of use: PhoneType is listed first although the
  // field with Status precedes it.
  ASSERT_EQ(shop.enum_type_size(), 2);
  EXPECT_EQ(shop.enum_type(0).name(), "PhoneType");
  // A proto3 enum must start with a value numbered 0. Enum values share the scope around their
  // enum, so two enums of one package need different value names; the upper-cased enum name in
  // front provides that.
  EXPECT_EQ(shop.enum_type(0).value(0).name(), "PHONETYPE_UNSPECIFIED");
  EXPECT_EQ(shop.enum_type(0).value(0).number(), 0);
  EXPECT_EQ(shop.enum_type(1).value(0).name(), "STATUS_UNSPECIFIED");
  const auto& nested = files.at("corvantis/missing/shop.Order.proto");
  EXPECT_EQ(nested.package(), "shop.Order");
  EXPECT_EQ(nested.message_type(0).name(), "Line");
  const auto& bare = files.at("corvantis/missing/_.proto");
  EXPECT_FALSE(bare.has_package());
  EXPECT_EQ(bare.message_type(0).name(), "Money");
  // The original file and its three placeholder files.
  EXPECT_EQ(files.size(), 4u);
}

// Public and weak imports are indexes into the import list, so dropping an entry shifts them. Here
// missing.proto at index 1 goes and b.proto moves from 2 to 1. Public 2 therefore becomes 1,
// public 1 goes with its file, weak 0 stays, and weak 7, which points past the list, is dropped.
TEST(Placeholders, ImportListsAreRenumbered) {
  auto files = map_of({R"(name: "x.proto" dependency: "a.proto" dependency: "missing.proto" dependency: "b.proto"
                         public_dependency: 2 public_dependency: 1 weak_dependency: 0 weak_dependency: 7)",
                       R"(name: "a.proto")", R"(name: "b.proto")"});
  add_placeholders(files);
  const auto& x = files.at("x.proto");
  EXPECT_THAT(imports(x), ElementsAre("a.proto", "b.proto"));
  EXPECT_THAT(std::vector<int>(x.public_dependency().begin(), x.public_dependency().end()), ElementsAre(1));
  EXPECT_THAT(std::vector<int>(x.weak_dependency().begin(), x.weak_dependency().end()), ElementsAre(0));
  EXPECT_EQ(files.size(), 3u);  // nothing unresolved: no placeholder file
}

// Losing gone.proto leaves two types without a source, but both are defined in the set. "Thing" is
// looked up in package p and found in things.proto, and ".q.Other" is found in other.proto. "U" is
// the file's own type and adds no import.
TEST(Placeholders, AFileThatLostAnImportImportsTheFilesDefiningItsTypes) {
  auto files = map_of({R"(name: "use.proto" package: "p" dependency: "gone.proto" syntax: "proto3"
      message_type { name: "U" field { name: "t" number: 1 type: TYPE_MESSAGE type_name: "Thing" } }
      service { name: "S" method { name: "M" input_type: ".q.Other" output_type: "U" } })",
                       R"(name: "things.proto" package: "p" syntax: "proto3" message_type { name: "Thing" })",
                       R"(name: "other.proto" package: "q" syntax: "proto3" message_type { name: "Other" })"});
  add_placeholders(files);
  EXPECT_THAT(imports(files.at("use.proto")), ElementsAre("things.proto", "other.proto"));
  expect_pool(files);
}

// This file declares no import at all, so nothing is removed from it. It still needs the
// placeholder's import, or the pool would refuse .elsewhere.B as undefined.
TEST(Placeholders, FilesWithAllImportsStillImportThePlaceholdersTheyNeed) {
  auto files = map_of({R"(name: "ok.proto" package: "p" syntax: "proto3"
      message_type { name: "A" field { name: "b" number: 1 type: TYPE_MESSAGE type_name: ".elsewhere.B" } })"});
  add_placeholders(files);
  EXPECT_THAT(imports(files.at("ok.proto")), ElementsAre("corvantis/missing/elsewhere.proto"));
  expect_pool(files);
}

// The shape of a set from a server that rebuilds its files from packages.
TEST(RepairFiles, ASetRebuiltFromPackagesMakesAPool) {
  // Each file carries faults of its own: type names without a leading dot, a map entry named
  // Counts, a standard type under another file name, a group and extensions in proto3, an
  // extension repeated as a field, and a range that ends at the last number used. No file has
  // imports.
  auto files = map_of({R"(name: "test_farm.proto" package: "test.farm" syntax: "proto3"
      message_type { name: "Animal"
        field { name: "born" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: "google.protobuf.Timestamp" }
        field { name: "counts" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: "Counts" }
        field { name: "entry" number: 3 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".test.ledger.Entry" }
        nested_type { name: "Counts" options { map_entry: true }
          field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
          field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 } } }
      service { name: "Barn" method { name: "Get" input_type: ".test.farm.Animal" output_type: "feed.Ration" } })",
                       R"(name: "google_protobuf.proto" package: "google.protobuf" syntax: "proto3"
      message_type { name: "Timestamp"
        field { name: "seconds" number: 1 label: LABEL_OPTIONAL type: TYPE_INT64 }
        field { name: "nanos" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 } })",
                       R"(name: "test_feed.proto" package: "test.feed" syntax: "proto3" message_type { name: "Ration" })",
                       R"(name: "test_ledger.proto" package: "test.ledger" syntax: "proto3"
      message_type { name: "Entry"
        field { name: "line" number: 2 label: LABEL_OPTIONAL type: TYPE_GROUP type_name: "Line" }
        field { name: ".test.ledger.note" number: 100 label: LABEL_OPTIONAL type: TYPE_STRING }
        nested_type { name: "Line" field { name: "item" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING } }
        extension_range { start: 100 end: 199 } }
      extension { name: "note" extendee: ".test.ledger.Entry" number: 100 label: LABEL_OPTIONAL type: TYPE_STRING }
      extension { name: "last" extendee: "Entry" number: 199 label: LABEL_OPTIONAL type: TYPE_INT32 })"});
  // Placeholders alone must not be enough, otherwise the rest of the test would prove nothing
  // about repair_files.
  auto unrepaired = files;
  add_placeholders(unrepaired);
  ASSERT_FALSE(pool_from_files(dependency_order(unrepaired)).ok());

  // The repair runs first because it changes names and removes files, and the imports are worked
  // out from the result.
  ASSERT_TRUE(repair_files(files));
  add_placeholders(files);
  EXPECT_FALSE(files.count("google_protobuf.proto"));
  // "feed.Ration" is relative to package test.farm. The lookup goes outwards, from
  // test.farm.feed.Ration to test.feed.Ration, and so reaches test_feed.proto. Timestamp now comes
  // from the standard file, whose own name is imported.
  EXPECT_THAT(imports(files.at("test_farm.proto")),
              UnorderedElementsAre("google/protobuf/timestamp.proto", "test_ledger.proto", "test_feed.proto"));
  const auto& animal = files.at("test_farm.proto").message_type(0);
  // Protobuf accepts a map entry only under the name derived from its field, so counts needs
  // CountsEntry. The field's type name has to change with it.
  EXPECT_EQ(animal.nested_type(0).name(), "CountsEntry");
  EXPECT_EQ(animal.field(1).type_name(), "CountsEntry");
  const auto& ledger = files.at("test_ledger.proto");
  // Groups and extension ranges are refused in proto3, so the file has to become proto2.
  EXPECT_EQ(ledger.syntax(), "proto2");
  // Only the group field is left. The field with dots in its name repeats the extension number 100
  // and is no valid field name.
  EXPECT_EQ(ledger.message_type(0).field_size(), 1);
  // The end of a range is exclusive in a descriptor. With 199 the extension numbered 199 would
  // fall outside; 200 takes it in.
  EXPECT_EQ(ledger.message_type(0).extension_range(0).end(), 200);
  auto schema = pool_from_files(dependency_order(files));
  ASSERT_TRUE(schema.ok()) << schema.error();
  const auto* entry = (*schema)->pool->FindMessageTypeByName("test.ledger.Entry");
  ASSERT_NE(entry, nullptr);
  EXPECT_NE((*schema)->pool->FindExtensionByName("test.ledger.note"), nullptr);
  EXPECT_NE((*schema)->pool->FindExtensionByName("test.ledger.last"), nullptr);
  EXPECT_TRUE((*schema)->pool->FindMessageTypeByName("test.farm.Animal")->FindFieldByName("counts")->is_map());
}

// The set has a properly named map entry and a range ending at 9 with no extension numbered 9 in
// sight, so neither may be touched. The return value false reports that nothing changed, and
// comparing the full text with a copy taken before confirms it.
TEST(RepairFiles, AWellFormedSetIsLeftAlone) {
  auto files = map_of({R"(name: "a.proto" package: "a" syntax: "proto3" dependency: "b.proto"
      message_type { name: "A" field { name: "b" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".b.B" }
        field { name: "m" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".a.A.MEntry" }
        nested_type { name: "MEntry" options { map_entry: true }
          field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
          field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING } } })",
                       R"(name: "b.proto" package: "b" syntax: "proto2" message_type { name: "B" extension_range { start: 5 end: 9 } })"});
  auto before = files;
  EXPECT_FALSE(repair_files(files));
  for (const auto& [name, file] : before) EXPECT_EQ(files.at(name).DebugString(), file.DebugString());
}

// The answer is true when a file without imports uses a type that another file of the set defines,
// be it in a field, a method or an extendee. Both files have package a, so "Foo" and ".a.Foo" mean
// the same type. "Gone" is defined nowhere, so no other file is needed for it and the answer is
// false.
TEST(RefusedAsSent, OnlyWhereAFileWithoutImportsNeedsAnother) {
  const std::string other = R"(name: "b.proto" package: "a" message_type { name: "Foo" })";
  struct Case {
    std::string file;
    bool refused;
  };
  const Case cases[] = {
      {R"(name: "x.proto" package: "a" message_type { name: "M" field { name: "f" number: 1 type_name: "Foo" } })", true},
      {R"(name: "x.proto" package: "a" service { name: "S" method { name: "M" input_type: ".a.Foo" output_type: ".a.Foo" } })",
       true},
      {R"(name: "x.proto" package: "a" extension { name: "e" number: 5 extendee: "Foo" type: TYPE_INT32 })", true},
      // Its own types, or an import, or a name that resolves in the file itself first.
      {R"(name: "x.proto" package: "a" message_type { name: "M" field { name: "f" number: 1 type_name: "M" } })", false},
      {R"(name: "x.proto" package: "a" dependency: "b.proto" message_type { name: "M" field { name: "f" number: 1 type_name: "Foo" } })",
       false},
      {R"(name: "x.proto" package: "a" message_type { name: "M" field { name: "f" number: 1 type_name: "Gone" } })", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_as_sent(map_of({c.file, other})), c.refused) << c.file;
}

// The keys are the unresolved names with a leading dot, so "Later" and ".Later" fall together. The
// flag is true where the last reference was an enum field. Nowhere is first a message and then an
// enum, giving true. Later ends as false because methods are visited after all messages, wherever
// they stand in the text.
TEST(TypeReferences, UnresolvedNamesByKeyWithTheLastFlag) {
  auto files = map_of({R"(name: "r.proto" package: "pkg"
      message_type { name: "Msg"
        field { name: "a" number: 1 type: TYPE_MESSAGE type_name: "Outer.Inner" }
        field { name: "b" number: 2 type: TYPE_MESSAGE type_name: "Nowhere" }
        nested_type { name: "Deep" field { name: "c" number: 1 type: TYPE_ENUM type_name: "Nowhere" } } }
      message_type { name: "Outer" nested_type { name: "Inner" } }
      service { name: "S" method { name: "M" input_type: ".pkg.In" output_type: ".pkg.Msg" } }
      service { name: "T" method { name: "N" input_type: "Later" output_type: ".pkg.Msg" } }
      message_type { name: "Z" field { name: "e" number: 1 type: TYPE_ENUM type_name: ".Later" } })"});
  auto unresolved = type_references(files);
  const std::map<std::string, bool> expected{{".Nowhere", true}, {".pkg.In", false}, {".Later", false}};
  EXPECT_EQ(unresolved, expected);
}

// The walk starts at a.proto and goes on to c.proto and b.proto. The import of b.proto leads back
// to a.proto, which is still being visited, so it is cut there. That places b first, then c, then
// a, and d.proto last. The import absent.proto is not in the set and is passed over.
TEST(DependencyOrder, EveryFileAfterItsImportsAndCyclesCut) {
  auto files = map_of({R"(name: "a.proto" dependency: "c.proto")", R"(name: "b.proto" dependency: "a.proto")",
                       R"(name: "c.proto" dependency: "b.proto" dependency: "absent.proto")",
                       R"(name: "d.proto")"});
  std::vector<std::string> order;
  for (const auto& f : dependency_order(files)) order.push_back(f.name());
  EXPECT_THAT(order, ElementsAre("b.proto", "c.proto", "a.proto", "d.proto"));
}

TEST(PoolFromFiles, OptionValuesNestedTooDeeplyAreRefusedNotRead) {
  // A server's option text is parsed recursively when the pool is built.
  const auto descriptor = *well_known_file("google/protobuf/descriptor.proto");
  auto with_option = [](int depth, bool on_field) {
    // R has a field of its own type, so an option value of type R can nest to whatever depth the
    // text asks for.
    auto deep = file(R"(name: "deep.proto" syntax: "proto2" dependency: "google/protobuf/descriptor.proto"
        message_type { name: "R" field { name: "r" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".R" } }
        extension { name: "deep" number: 50000 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".R"
                    extendee: ".google.protobuf.FileOptions" })");
    // The value can also sit on a field inside a message, which a look at the file's own options
    // would miss. The extension applies to FileOptions only, yet the depth error is expected there
    // as well.
    auto* options = on_field ? deep.mutable_message_type(0)->mutable_field(0)->mutable_options()->mutable_uninterpreted_option()
                             : deep.mutable_options()->mutable_uninterpreted_option();
    auto* option = options->Add();
    // An uninterpreted option with an extension name part corresponds to (deep) in source text.
    auto* name = option->add_name();
    name->set_name_part("deep");
    name->set_is_extension(true);
    std::string value;
    for (int i = 0; i < depth; ++i) value += "r {";
    // A depth of 2 gives "r {r {}}".
    option->set_aggregate_value(value + std::string(static_cast<std::size_t>(depth), '}'));
    return deep;
  };
  // 100 levels stay below the limit of 128 and must still work. The descriptor file goes first
  // because deep.proto imports it.
  EXPECT_TRUE(pool_from_files({descriptor, with_option(100, false)}).ok());
  for (bool on_field : {false, true}) {
    auto refused = pool_from_files({descriptor, with_option(200000, on_field)});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "deep.proto: an option value nests deeper than 128 levels");
  }
}

// Neither file has a name, so both are stored under the empty key and the second replaces the
// first. The three 0xff bytes each announce a further byte that never comes, so they can't be
// decoded as a message and the call must return an error.
TEST(AddFiles, DecodesAndStoresByName) {
  FileMap files;
  FileDescriptorProto unnamed;
  unnamed.set_package("first");
  FileDescriptorProto second;
  second.set_package("second");
  ASSERT_TRUE(add_files(files, {unnamed.SerializeAsString(), second.SerializeAsString()}).ok());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.at("").package(), "second");
  auto bad = add_files(files, {"\xff\xff\xff"});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), testing::StartsWith("Invalid descriptor from gRPC reflection: "));
}

}  // namespace
}  // namespace corvantis::grpc_exec::detail
