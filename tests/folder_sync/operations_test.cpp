// The folder operations on real trees: the path rules, the walk's order and
// limits, links and pipes, writes through the temporary file, removals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "folder_sync/folder_sync.h"
#include "tree.h"

namespace corvantis::folder_sync {
namespace {

using test::Tree;

// The documented limits, written out: a change of the constants must show here.
constexpr std::size_t kMiB = 1048576;
// 268435456 bytes, measured on the JSON text of the listing and not on the files' own bytes.
constexpr std::size_t kListingBound = 256 * kMiB;

// Keeps the order of the listing, so comparing the result checks the order as well as the names.
std::vector<std::string> paths_of(const std::vector<FolderFile>& files) {
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  return paths;
}

// Takes a result of any value type. Success becomes "(ok)", so an operation that should have
// failed shows up as an ordinary mismatch.
std::string error_of(const auto& result) { return result.ok() ? std::string("(ok)") : result.error(); }

// All four operations share the path rules and the sentence that refuses a path; they differ only
// on the empty path.
TEST(FolderPaths, RootsAndRelativeTextsAreCheckedBeforeAnythingIsTouched) {
  Tree tree;
  for (const char* root : {"collections", "C:collections", ""})
    EXPECT_EQ(error_of(read(root, "x.yaml")), "The folder must be a full path.") << root;
  // Refused are "." and ".." as components, empty components, a leading or trailing slash, a
  // backslash, and a component that starts with one letter and a colon, even below the first level
  // as in a/Z:b.yaml.
  for (const char* relative : {"../x.yaml", "./x.yaml", "a//x.yaml", "/x.yaml", "a/", "a\\x.yaml", "c:x.yaml",
                               "a/Z:b.yaml", "a/..", "."}) {
    const std::string refused = std::string(relative) + " is not a path inside the linked folder.";
    EXPECT_EQ(error_of(read(tree.root(), relative)), refused);
    EXPECT_EQ(error_of(write(tree.root(), relative, "x")), refused);
    EXPECT_EQ(error_of(remove(tree.root(), relative)), refused);
    EXPECT_EQ(error_of(list(tree.root(), relative)), refused);
  }
  // The length of 8 is given because the text holds a zero byte; without it the string would end
  // there and be just "a".
  EXPECT_EQ(error_of(read(tree.root(), std::string("a\0b.yaml", 8))),
            std::string("a\0b.yaml", 8) + " is not a path inside the linked folder.");
  // Near misses that must pass: two letters before the colon, and a name that starts with dots but
  // is neither "." nor "..".
  EXPECT_TRUE(write(tree.root(), "ab:c.yaml", "x").ok());
  EXPECT_TRUE(write(tree.root(), "...yaml", "x").ok());
  // An empty path means the root itself, which can be listed but neither written nor removed.
  EXPECT_EQ(error_of(write(tree.root(), "", "x")), "Name a file inside the linked folder.");
  EXPECT_EQ(error_of(remove(tree.root(), "")), "Name a file inside the linked folder.");
  // A missing root is fine for everything but a read of itself.
  EXPECT_EQ(read(tree.path("none"), "x.yaml").value(), std::nullopt);
  EXPECT_TRUE(list(tree.path("none"), "").value().empty());
  EXPECT_TRUE(remove(tree.path("none"), "a/x.yaml").ok());
}

TEST(FolderListing, WalksInByteOrderAndTakesOnlyRegularYamlFilesThatFit) {
  Tree tree;
  // Left out later are c.YAML and d.yml for their endings and the files under .hidden and
  // node_modules for their directories. Node_Modules is walked, since the name is compared with
  // case, and a leading dot hides a directory but not a file.
  for (const char* name : {"b.yaml", "A.yaml", "a.yaml", ".z.yaml", "c.YAML", "d.yml", "a/x.yaml", ".hidden/y.yaml",
                           "node_modules/n.yaml", "Node_Modules/m.yaml", ".yaml"})
    tree.file(name, std::string("name: ") + name);
  tree.fifo("pipe.yaml");
  // Exactly 1 MiB still fits; one byte more drops the file from the listing without failing it.
  tree.sparse("big/limit.yaml", kMiB);
  tree.sparse("big/over.yaml", kMiB + 1);
  // Content that is not UTF-8 drops the file, while a name that is not UTF-8 stays, with U+FFFD in
  // place of the bad byte.
  tree.file("bad/latin1.yaml", "caf\xe9");
  tree.file("bad/caf\xe9.yaml", "name: ok");
  tree.file("outside/secret.yaml", "secret");
  tree.link("linked/dir", tree.path("outside"));
  tree.link("linked/file.yaml", tree.path("outside/secret.yaml"));

  auto files = list(tree.root(), "");
  ASSERT_TRUE(files.ok()) << files.error();
  // Entries are sorted within each directory by their bare names, so the directory "a" comes
  // before "a.yaml". Sorting whole paths would turn these round, because "." is a smaller byte
  // than "/".
  EXPECT_EQ(paths_of(*files),
            (std::vector<std::string>{".yaml", ".z.yaml", "A.yaml", "Node_Modules/m.yaml", "a/x.yaml", "a.yaml", "b.yaml",
                                      "bad/caf\xef\xbf\xbd.yaml", "big/limit.yaml", "outside/secret.yaml"}));
  EXPECT_EQ((*files)[2].content, "name: A.yaml");
  // A sparse file reads as zero bytes, which are valid UTF-8. Comparing inside EXPECT_TRUE keeps a
  // failure from printing a whole MiB.
  EXPECT_TRUE((*files)[8].content == std::string(kMiB, '\0'));
  EXPECT_EQ(to_json_text({{"a/x.yaml", "k: \"v\"\n"}}), R"([{"path":"a/x.yaml","content":"k: \"v\"\n"}])");

  // Paths are relative to the listed directory; a missing one lists empty.
  EXPECT_EQ(paths_of(list(tree.root(), "a").value()), std::vector<std::string>{"x.yaml"});
  EXPECT_TRUE(list(tree.root(), "missing/deeper").value().empty());
  // A missing directory lists empty, but a file in its place is an error.
  EXPECT_EQ(error_of(list(tree.root(), "a.yaml")), tree.path("a.yaml") + ": Not a directory");
  EXPECT_EQ(error_of(list(tree.root(), "linked/dir")), tree.path("linked/dir") + " is a link; linked folders are not followed.");
}

// Makes a chain of directories with one file at each depth from 0 to 33, its content being the
// depth.
TEST(FolderListing, ReadsDirectoriesDownToDepth32) {
  Tree tree;
  std::string dir;
  for (int depth = 0; depth <= 33; ++depth) {
    tree.file(dir + "f.yaml", std::to_string(depth));
    dir += "d/";
  }
  auto files = list(tree.root(), "");
  ASSERT_TRUE(files.ok()) << files.error();
  // Depths 0 to 32 make 33 files; the one at depth 33 is left out without an error.
  ASSERT_EQ(files->size(), 33u);
  EXPECT_EQ(files->front().content, "32");  // "d" sorts before "f.yaml"
}

TEST(FolderListing, StopsAt20000FilesAndAtItsTotalBound) {
  Tree tree;
  for (int i = 0; i < 20000; ++i) tree.file("many/" + std::to_string(i) + ".yaml", "");
  // The limit itself is allowed. One file more fails the whole listing rather than cutting it
  // short, so a caller can't take a part for the whole.
  EXPECT_EQ(list(tree.root(), "many").value().size(), 20000u);
  tree.file("many/one-more.yaml", "");
  EXPECT_EQ(error_of(list(tree.root(), "many")), "The folder holds too many files to be a collection folder.");

  // Zero bytes go out as "\u0000": 42 files of 1 MiB make a reply of 252 MiB.
  // A last file fills it to exactly the bound; one byte more is too much.
  for (int i = 0; i < 42; ++i) tree.sparse("heavy/" + std::to_string(i) + ".yaml", kMiB);
  // The file is listed empty first so that its path and JSON punctuation are already counted when
  // the remaining room is worked out.
  tree.file("heavy/last.yaml", "");
  const std::size_t room = kListingBound - to_json_text(list(tree.root(), "heavy").value()).size();
  // A zero byte takes six characters in the JSON and an "x" takes one, so a room of 20 would be
  // filled by 3 zero bytes and 2 x's. The room here is under 4 MiB, which keeps the file below its
  // own limit of 1 MiB.
  tree.file("heavy/last.yaml", std::string(room / 6, '\0') + std::string(room % 6, 'x'));
  auto heavy = list(tree.root(), "heavy");
  ASSERT_TRUE(heavy.ok()) << heavy.error();
  EXPECT_EQ(to_json_text(std::move(*heavy)).size(), kListingBound);
  tree.file("heavy/last.yaml", std::string(room / 6, '\0') + std::string(room % 6 + 1, 'x'));
  EXPECT_EQ(error_of(list(tree.root(), "heavy")),
            "The folder's collection files make a listing of more than 256 MiB, too much to send at once.");
}

TEST(FolderRead, GivesTextNullOrTheSentence) {
  Tree tree;
  // The byte order mark and the CRLF must come back as they are; a read does not tidy the text.
  tree.file("a/ok.yaml", "\xef\xbb\xbfname: x\r\n");
  tree.file("a/latin1.yaml", "caf\xe9");
  tree.sparse("a/big.yaml", kMiB + 1);
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of failing it.
  tree.fifo("a/pipe.yaml");
  tree.file("outside/secret.yaml", "secret");
  tree.link("a/to-file.yaml", tree.path("outside/secret.yaml"));
  tree.link("a/to-dir", tree.path("outside"));
  tree.file("a/real/x.yaml", "near");
  tree.link("a/near", "real");  // relative, and inside the folder: still a link
  tree.file("plain", "x");

  EXPECT_EQ(read(tree.root(), "a/ok.yaml").value(), "\xef\xbb\xbfname: x\r\n");
  for (const char* missing : {"a/none.yaml", "none/x.yaml"})
    EXPECT_EQ(read(tree.root(), missing).value(), std::nullopt) << missing;
  const struct {
    const char* path;
    std::string error;
  } failures[] = {
      {"", tree.root() + ": Is a directory"},
      {"a", tree.path("a") + ": Is a directory"},
      {"a/latin1.yaml", tree.path("a/latin1.yaml") + ": Content is not valid UTF-8"},
      {"a/big.yaml", tree.path("a/big.yaml") + " is larger than 1 MiB, the most a collection file may hold."},
      {"a/pipe.yaml", tree.path("a/pipe.yaml") + ": Not a regular file"},
      {"a/to-file.yaml", tree.path("a/to-file.yaml") + " is a link; linked folders are not followed."},
      {"a/to-dir/secret.yaml", tree.path("a/to-dir") + " is a link; linked folders are not followed."},
      {"a/near/x.yaml", tree.path("a/near") + " is a link; linked folders are not followed."},
      {"plain/x.yaml", tree.path("plain/x.yaml") + ": Not a directory"},
  };
  for (const auto& c : failures) EXPECT_EQ(error_of(read(tree.root(), c.path)), c.error) << c.path;
  // The root itself may be reached through a link.
  tree.link("root-link", tree.path("a"));
  // The rule against links starts below the root.
  EXPECT_EQ(read(tree.path("root-link"), "ok.yaml").value(), "\xef\xbb\xbfname: x\r\n");
}

// What `operation` says when run by a user whom permission bits bind: as
// root, in a child that has become "nobody".
std::string as_other_user(const std::function<std::string()>& operation) {
  // Permission bits already bind an ordinary user, so no child is needed. They do not stop root,
  // under whom the denied cases would succeed.
  if (::geteuid() != 0) return operation();
  int out[2];
  if (::pipe(out) != 0) return "(no pipe)";
  // The change of user can't be taken back, so it happens in a child, which sends its answer
  // through the pipe.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The child never returns into the test.
    std::string said = "(the child failed)";
    // An exception must not unwind into the child's copy of the test; it is swallowed and the
    // failure text is sent instead.
    try {
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) said = operation();
    } catch (...) {
    }
    ::_exit(::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  // Reading ends when no write end is open any more, which is why the parent closed its own first.
  // Draining the pipe before waiting also keeps a child with a long answer from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed or could not send its whole answer gives a text that no case expects.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "(the child failed)";
}

TEST(FolderPermissions, ADeniedLookupNamesThePathThatCouldNotBeLookedUp) {
  Tree tree;
  tree.file("closed/c.yaml", "x");
  tree.file("closed/sub/c.yaml", "x");
  tree.file("pass/c.yaml", "through");  // a directory that can be passed through but not listed
  // The other user has to pass through the root directory to reach anything below it.
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree.path("closed").c_str(), 0), 0);
  // Execute without read: a file inside can be opened by name, but the directory can't be listed.
  ASSERT_EQ(::chmod(tree.path("pass").c_str(), 0111), 0);
  const std::string denied = ": Permission denied";
  const struct {
    // The operations are kept as functions so that they run in the child after the change of user,
    // not while the table is built.
    std::function<std::string()> operation;
    std::string said;
  } cases[] = {
      {[&] { return error_of(read(tree.root(), "closed/c.yaml")); }, tree.path("closed/c.yaml") + denied},
      {[&] { return error_of(read(tree.root(), "closed/sub/c.yaml")); }, tree.path("closed/sub") + denied},
      {[&] { return error_of(write(tree.root(), "closed/c.yaml", "y")); }, tree.path("closed/c.yaml") + denied},
      {[&] { return error_of(remove(tree.root(), "closed/c.yaml")); }, tree.path("closed/c.yaml") + denied},
      {[&] { return error_of(list(tree.root(), "closed")); }, tree.path("closed") + denied},
      {[&] { return error_of(list(tree.root(), "closed/sub")); }, tree.path("closed/sub") + denied},
      {[&] {
         auto content = read(tree.root(), "pass/c.yaml");
         // A denied lookup must not pass for a missing file, so an empty result gets a text of its
         // own.
         return content.ok() ? content->value_or("(none)") : content.error();
       },
       "through"},
      {[&] { return error_of(list(tree.root(), "pass")); }, tree.path("pass") + denied},
  };
  for (const auto& c : cases) EXPECT_EQ(as_other_user(c.operation), c.said);
  ::chmod(tree.path("closed").c_str(), 0755);
  ::chmod(tree.path("pass").c_str(), 0755);
  // The refused write and remove changed nothing. The directory modes are back at 0755 by now.
  EXPECT_EQ(tree.content("closed/c.yaml"), "x");
}

TEST(FolderWrite, CreatesReplacesAndLeavesNoTemporaryFile) {
  Tree tree;
  // The root does not exist yet; the first write creates it along with new/sub.
  const std::string root = tree.path("not-yet");
  ASSERT_TRUE(write(root, "new/sub/a.yaml", "one").ok());
  ASSERT_TRUE(write(root, "new/sub/a.yaml", "two").ok());
  EXPECT_EQ(tree.content("not-yet/new/sub/a.yaml"), "two");
  EXPECT_EQ(paths_of(list(root, "").value()), std::vector<std::string>{"new/sub/a.yaml"});
  // The listing above can't show a leftover, since the temporary name does not end in .yaml, so it
  // is looked for directly.
  EXPECT_FALSE(tree.exists("not-yet/new/sub/a.yaml.corvantis-tmp"));

  // A link planted at the temporary name is replaced, not written through.
  tree.file("outside/victim", "untouched");
  // The temporary name of "notes", which has no extension, has two dots, while that of b.yaml is
  // b.yaml.corvantis-tmp. A link planted under any other name would not be met by the write.
  tree.link("not-yet/notes..corvantis-tmp", tree.path("outside/victim"));
  tree.link("not-yet/new/sub/b.yaml.corvantis-tmp", tree.path("outside/victim"));
  ASSERT_TRUE(write(root, "notes", "mine").ok());
  ASSERT_TRUE(write(root, "new/sub/b.yaml", "mine").ok());
  EXPECT_EQ(tree.content("outside/victim"), "untouched");
  EXPECT_EQ(tree.content("not-yet/notes"), "mine");
  EXPECT_FALSE(tree.exists("not-yet/notes..corvantis-tmp"));

  // What a write accepts, a read gives back: the same bound holds for both.
  const std::string largest(kMiB, 'y');
  ASSERT_TRUE(write(root, "large.yaml", largest).ok());
  EXPECT_TRUE(read(root, "large.yaml").value() == largest);
  // One byte over the limit is refused before the old content is touched, as the read after it
  // shows.
  EXPECT_EQ(error_of(write(root, "large.yaml", largest + "y")),
            "The content for " + root + "/large.yaml is larger than 1 MiB, the most a collection file may hold.");
  EXPECT_TRUE(read(root, "large.yaml").value() == largest);

  // Links are refused both as a directory on the way and as the file itself.
  tree.link("not-yet/away", tree.path("outside"));
  tree.link("not-yet/away.yaml", tree.path("outside/victim"));
  EXPECT_EQ(error_of(write(root, "away/x.yaml", "x")), root + "/away is a link; linked folders are not followed.");
  EXPECT_EQ(error_of(write(root, "away.yaml", "x")), root + "/away.yaml is a link; linked folders are not followed.");
  // A relative link to a directory inside the root is refused as well, so the rule does not depend
  // on where a link leads.
  tree.dir("not-yet/real");
  tree.link("not-yet/near", "real");
  EXPECT_EQ(error_of(write(root, "near/x.yaml", "x")), root + "/near is a link; linked folders are not followed.");
  EXPECT_FALSE(tree.exists("not-yet/real/x.yaml"));
  EXPECT_EQ(error_of(write(root, "notes/x.yaml", "x")), root + "/notes/x.yaml: Not a directory");
  EXPECT_EQ(error_of(write(root, "new", "x")), root + "/new: Is a directory");
  EXPECT_FALSE(tree.exists("outside/x.yaml"));
  EXPECT_EQ(tree.content("outside/victim"), "untouched");
}

// The mask drops the file type. A failed stat gives 0, which is none of the modes expected below.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A write puts a new file in the old one's place, so the permission bits have to be carried over
// to it.
TEST(FolderWrite, AReplacedFileKeepsItsPermissionBits) {
  Tree tree;
  // The umask belongs to the whole process, so it is fixed for the expected modes and put back at
  // the end.
  const mode_t umask_before = ::umask(022);
  // Under umask 022 a newly created file can't come out as 0666, and 0600 would be widened to 0644
  // if the old bits were ignored, so the cases catch errors in both directions.
  for (mode_t mode : {0600, 0640, 0604, 0700, 0666}) {
    tree.file("tokens.yaml", "old");
    ASSERT_EQ(::chmod(tree.path("tokens.yaml").c_str(), mode), 0);
    ASSERT_TRUE(write(tree.root(), "tokens.yaml", "new").ok());
    EXPECT_EQ(tree.content("tokens.yaml"), "new");
    EXPECT_EQ(mode_of(tree.path("tokens.yaml")), mode) << std::oct << mode;
  }
  // A new file is created as the umask says.
  ASSERT_TRUE(write(tree.root(), "fresh.yaml", "x").ok());
  // 0666 without the bits of umask 022 is 0644.
  EXPECT_EQ(mode_of(tree.path("fresh.yaml")), 0644u);
  ::umask(umask_before);
}

// Six threads make 30 writes each, and all 180 must succeed: writers within one process may not
// fail each other over the shared temporary name.
TEST(FolderWrite, ConcurrentWritesOfOneFileEachLandWhole) {
  Tree tree;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char c = 'a'; c < 'a' + 6; ++c)
    writers.emplace_back([&, c] {
      for (int i = 0; i < 30; ++i)
        if (!write(tree.root(), "shared.yaml", std::string(64 * 1024, c)).ok()) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = tree.content("shared.yaml");
  ASSERT_EQ(content.size(), 64u * 1024);
  // Any thread may have written last, so the first letter says which one, and the rest must match
  // it.
  EXPECT_EQ(content, std::string(content.size(), content[0]));
  EXPECT_FALSE(tree.exists("shared.yaml.corvantis-tmp"));
}

// Looks for a gap between checking a directory and using it: the name col/a flips between a real
// directory and a link to outside while files are written and removed through it.
TEST(FolderWrite, ADirectorySwappedForALinkMidWriteNeverLeadsOutside) {
  Tree tree;
  tree.dir("outside");
  tree.dir("col/a");
  tree.link("col/spare", tree.path("outside"));
  // Shared by both threads without a lock, hence atomic.
  std::atomic<bool> done{false};
  // Exchanges the real directory and the link, atomically, until told to stop.
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, tree.path("col/a").c_str(), AT_FDCWD, tree.path("col/spare").c_str(), RENAME_EXCHANGE);
  });
  const std::string link_message = tree.path("col/a") + " is a link; linked folders are not followed.";
  int written = 0, refused = 0;
  // Many rounds are needed, since a swap has to fall in the short time within one operation.
  for (int i = 0; i < 2000; ++i) {
    auto wrote = write(tree.path("col"), "a/x.yaml", "x");
    // A successful remove may also take away the emptied directory a, so a later write may have to
    // create it again while the swapping goes on.
    auto removed = remove(tree.path("col"), "a/x.yaml");
    // Either outcome is right, depending on when the swap fell: the operation succeeds or it
    // refuses the link. Any other error fails the test.
    for (const auto* r : {&wrote, &removed}) {
      if (r->ok())
        ++written;
      else if (r->error() == link_message)
        ++refused;
      else
        ADD_FAILURE() << r->error();
    }
    ASSERT_FALSE(tree.exists("outside/x.yaml")) << "after " << i << " rounds";
  }
  // The flag must be set before the join, or the swapper would never end.
  done = true;
  swapper.join();
  // Stricter than the check in the loop: a temporary file left outside would fail here too.
  EXPECT_TRUE(std::filesystem::is_empty(tree.path("outside")));
}

TEST(FolderRemove, DeletesTheFileAndTheDirectoriesItLeftEmpty) {
  Tree tree;
  tree.file("a/b/c.yaml", "x");
  tree.file("keep/b/c.yaml", "x");
  tree.file("keep/other.yaml", "x");
  tree.file("outside/victim.yaml", "x");
  tree.link("a/away.yaml", tree.path("outside/victim.yaml"));
  tree.dir("d/e");

  // Removing a link is refused rather than deleting the link or its target.
  EXPECT_EQ(error_of(remove(tree.root(), "a/away.yaml")), tree.path("a/away.yaml") + " is a link; linked folders are not followed.");
  // The link is deleted by other means, because it would keep a from becoming empty in the next
  // step.
  std::filesystem::remove(tree.path("a/away.yaml"));
  // Both a/b and then a are left empty, so both go.
  ASSERT_TRUE(remove(tree.root(), "a/b/c.yaml").ok());
  EXPECT_FALSE(tree.exists("a"));
  // Only keep/b goes here; the climb stops at keep, which still holds other.yaml.
  ASSERT_TRUE(remove(tree.root(), "keep/b/c.yaml").ok());
  EXPECT_FALSE(tree.exists("keep/b"));
  EXPECT_TRUE(tree.exists("keep/other.yaml"));
  // Removing a file that is not there counts as done.
  EXPECT_TRUE(remove(tree.root(), "keep/none.yaml").ok());
  EXPECT_TRUE(tree.exists("keep"));
  // An empty directory is not removed when it is named as the target; directories go only as a
  // result of removing a file.
  EXPECT_EQ(error_of(remove(tree.root(), "d/e")), tree.path("d/e") + ": Is a directory");

  // The linked folder itself stays, even when emptied.
  ASSERT_TRUE(remove(tree.root(), "keep/other.yaml").ok());
  EXPECT_FALSE(tree.exists("keep"));
  EXPECT_TRUE(std::filesystem::is_directory(tree.root()));
  EXPECT_TRUE(tree.exists("outside/victim.yaml"));
}

}  // namespace
}  // namespace corvantis::folder_sync
