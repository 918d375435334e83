/*
 * Tests the agent's settings, pairings and origin list by direct calls. Tests that need an agent
 * get it from `make`, which hands over a ready config, or from `load`, which starts from a file.
 * They then check up to three views of the same state against each other: the agent's status, the
 * settings file and the notifications gathered in a shared `Record`. Taking from the record
 * empties it, so tests drain it before a step whose notifications they compare. Time limits are
 * crossed by moving the clocks forward, not by waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent.h"
#include "web_agent/detail.h"

namespace corvantis::web_agent {
namespace {

using detail::AgentConfig;
using detail::config_text;
using detail::parse_config;
using detail::PairingState;

using testing::Folder;
using testing::Record;
using testing::RecordingNotifier;

// `text` is `length` characters, each one of `alphabet`.
bool made_of(const std::string& text, std::string_view alphabet, std::size_t length) {
  // The length check is what refuses an empty text, in which no foreign character can be found.
  return text.size() == length && text.find_first_not_of(alphabet) == std::string::npos;
}
// Lower case only: an id or token written with A to F would fail `made_of`.
constexpr std::string_view kHex = "0123456789abcdef";

const std::string kSite = "https://site.example";
const std::string kOther = "https://other.example";

// The test and the agent's notifier hold the same record, so the test can read what the agent
// announced while the agent keeps running.
struct Made {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

// `config` is the starting state, so a test can begin with stored pairings without going through
// requests and answers. `dev` is off unless asked for, because it makes the agent admit a
// localhost origin as well.
Made make(std::optional<std::string> path, AgentConfig config = {}, bool dev = false) {
  Made m;
  m.agent = detail::with_config(std::move(config), std::move(path), std::make_unique<RecordingNotifier>(m.record), dev);
  return m;
}

// No config is passed, so whatever the status shows at first came from the file or from the
// defaults.
Made load(const std::string& path) {
  Made m;
  m.agent = Agent::create(path, std::make_unique<RecordingNotifier>(m.record));
  return m;
}

// Settings come as an object with names or as an array by position: enabled, origins, pairings. In
// the array form a pairing is origin, digest, creation time and an optional last use, so
// ["o","d",1] and ["o","e",2,3] are both valid while ["o","d"] is too short. Missing top-level
// fields take defaults and unknown names are skipped. A wrong type, a repeated name, a leading
// byte order mark, text after the value or a byte that is not UTF-8 refuses the whole text.
TEST(AgentSettings, ReadsBothFormsAndRefusesWhatIsNotTheRecord) {
  struct Case {
    const char* text;
    bool valid;
    bool enabled = true;
    std::size_t origins = 0;
    std::size_t pairings = 0;
  } cases[] = {
      {"{}", true},
      {R"({"enabled":false})", true, false},
      {R"({"enabled":true,"extraOrigins":["http://a"],"pairings":[{"origin":"o","tokenSha256":"d","createdAt":5}]})",
       true, true, 1, 1},
      {R"({"unknown":{"x":[1]},"pairings":[{"origin":"o","tokenSha256":"d","createdAt":5,"extra":1}]})", true, true,
       0, 1},
      {R"([false,["a","b"]])", true, false, 2},
      {R"([true,[],[["o","d",1],["o","e",2,3]]])", true, true, 0, 2},
      {" \t\r\n{} \n", true},
      {"", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} x", false},
      {R"({"enabled":true,"enabled":false})", false},
      {R"({"enabled":null})", false},
      {R"({"enabled":"true"})", false},
      {R"({"pairings":[{"origin":"o","tokenSha256":"d"}]})", false},
      {R"({"pairings":[{"origin":"o","tokenSha256":"d","createdAt":-1}]})", false},
      {R"({"pairings":[{"origin":"o","tokenSha256":"d","createdAt":1.5}]})", false},
      {R"({"pairings":[["o","d"]]})", false},
      {R"({"pairings":[["o","d",1,2,3]]})", false},
      {R"([true,[],[],1])", false},
      {"{\"extraOrigins\":[\"\xff\"]}", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_EQ(parsed.ok(), c.valid) << c.text;
    // A refused text holds no config, so the field checks below must not run for it.
    if (!parsed) continue;
    EXPECT_EQ(parsed->enabled, c.enabled) << c.text;
    EXPECT_EQ(parsed->extra_origins.size(), c.origins) << c.text;
    EXPECT_EQ(parsed->pairings.size(), c.pairings) << c.text;
  }
  auto missing_last_used = parse_config(R"({"pairings":[{"origin":"o","tokenSha256":"d","createdAt":5}]})");
  ASSERT_TRUE(missing_last_used.ok());
  // A pairing without a last use reads as 0, which also marks one whose token has not been used
  // yet.
  EXPECT_EQ(missing_last_used->pairings[0].last_used_at, 0u);
}

TEST(AgentSettings, WrittenFormIsIndentedInRecordOrderWithoutFinalNewline) {
  EXPECT_EQ(config_text({}), "{\n  \"enabled\": true,\n  \"extraOrigins\": [],\n  \"pairings\": []\n}");
  AgentConfig config{false, {"http://a", "http://b"}, {{"o\"", "ab", 1, 2}}};
  EXPECT_EQ(config_text(config),
            "{\n  \"enabled\": false,\n  \"extraOrigins\": [\n    \"http://a\",\n    \"http://b\"\n  ],\n"
            "  \"pairings\": [\n    {\n      \"origin\": \"o\\\"\",\n      \"tokenSha256\": \"ab\",\n"
            "      \"createdAt\": 1,\n      \"lastUsedAt\": 2\n    }\n  ]\n}");
  // Reading the text back must give an equal config, so the escaped quote in the origin and both
  // times have to survive the round trip.
  auto back = parse_config(config_text(config));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, config);
}

TEST(AgentSettings, SavesPrivatelyAndKeepsAnUnreadableFileAside) {
  Folder folder;
  auto path = folder.path() + "/config/web-agent.json";
  {
    // No file: defaults, and nothing is created until something changes.
    auto m = load(path);
    EXPECT_TRUE(m.agent->status().enabled);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Revoking counts as a change even when the site has no pairing, which makes it a simple way
    // to force a save. The file then spells out the defaults in full.
    m.agent->revoke_origin(kSite);
    EXPECT_EQ(testing::read_file(path), config_text({}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file holds the digests of tokens, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/config/web-agent.json.tmp"));
  }
  // The pairing lacks `createdAt`, which is enough to refuse the file. Its `enabled` is readable
  // and false, so a status of true shows that nothing was taken over from the part that would have
  // parsed.
  const std::string broken = R"({"enabled":false,"pairings":[{"origin":"o","tokenSha256":"d"}]})";
  testing::write_file(path, broken);
  auto m = load(path);
  EXPECT_TRUE(m.agent->status().enabled);  // the defaults
  EXPECT_EQ(testing::read_file(path), broken);
  // The first save has to move the unreadable file to the `.invalid` name before writing, or the
  // user's only copy would be overwritten. The new file starts from the defaults plus this one
  // change.
  auto status = m.agent->set_enabled(false);
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(testing::read_file(path + ".invalid"), broken);
  EXPECT_EQ(testing::read_file(path), config_text({false, {}, {}}));
  // Later saves leave the kept file alone.
  m.agent->revoke_origin(kSite);
  EXPECT_EQ(testing::read_file(path + ".invalid"), broken);

  // Without a path everything works in memory and nothing is written.
  auto memory = make(std::nullopt);
  ASSERT_TRUE(memory.agent->request_pairing(kSite).ok());
  EXPECT_EQ(memory.agent->status().pending.size(), 1u);
}

// Runs `work` on its own thread; true when it ended within the guard. When it
// did not, `unblock` frees it so that the test can end.
template <class Work, class Unblock>
bool ends_on_its_own(Work work, Unblock unblock) {
  // A future from `std::async` waits for its thread when destroyed, so returning while `work` is
  // still blocked would hang the test. That is why a late `work` is first freed and then waited
  // for.
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  unblock();
  done.wait();
  return false;
}

// Opening the other end of a pipe frees whoever waits in `open` for it.
void open_other_end(const std::string& fifo, int flags) {
  // `O_NONBLOCK` keeps the helper itself from hanging. Opening a pipe for writing when nobody
  // reads it fails at once, and the check on `fd` passes over that.
  int fd = ::open(fifo.c_str(), flags | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

TEST(AgentSettings, OnlyARegularFileOfSettingsSizeIsRead) {
  const std::string off = R"({"enabled":false})";
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const Folder& folder)> plant;
    bool read;  // the file's "enabled" false arrives
  } cases[] = {
      {"a pipe", [](const std::string& path, const Folder&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
      {"a file larger than any settings",
       [&](const std::string& path, const Folder&) {
         std::string big = off;
         // Spaces after the value are valid JSON, so size alone can refuse this file: 4 MiB plus
         // one byte, or 4194305 bytes.
         big.resize(4 * 1024 * 1024 + 1, ' ');
         testing::write_file(path, big);
       },
       false},
      {"a folder", [](const std::string& path, const Folder&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, false},
      {"a link to a settings file",
       [&](const std::string& path, const Folder& folder) {
         // The link leads to a regular file, so it is followed and its settings count, unlike the
         // three cases above.
         testing::write_file(folder.file("elsewhere.json"), off);
         ASSERT_EQ(::symlink(folder.file("elsewhere.json").c_str(), path.c_str()), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    Folder folder;
    auto path = folder.file("web-agent.json");
    // An ASSERT inside a lambda leaves only the lambda. The wrapper ends the test too, so nothing
    // is loaded from a path that was not set up.
    ASSERT_NO_FATAL_FAILURE(c.plant(path, folder)) << c.name;
    std::optional<Made> m;
    // Opening a pipe to read waits for a writer, so a load that did this would run into the guard;
    // the unblocking call then plays the writer.
    EXPECT_TRUE(ends_on_its_own([&] { m = load(path); }, [&] { open_other_end(path, O_WRONLY); })) << c.name;
    ASSERT_TRUE(m) << c.name;
    // The planted settings say false and the default is true, so this one flag tells whether the
    // file was read.
    EXPECT_EQ(m->agent->status().enabled, !c.read) << c.name;
  }
}

// A save goes through a temporary name beside the settings file, and something may already lie
// there. Writing through a link or a second name would change the other file, and opening a pipe
// to write would wait for a reader, so the entry itself has to go first.
TEST(AgentSettings, AnEntryAtTheTemporaryNameIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& temporary, const std::string& other)> plant;
  } cases[] = {
      {"a link", [](const std::string& t, const std::string& o) { ASSERT_EQ(::symlink(o.c_str(), t.c_str()), 0); }},
      {"a dangling link", [](const std::string& t, const std::string& o) {
         ASSERT_EQ(::symlink((o + ".missing").c_str(), t.c_str()), 0);
       }},
      {"a second name of another file",
       [](const std::string& t, const std::string& o) { ASSERT_EQ(::link(o.c_str(), t.c_str()), 0); }},
      {"a pipe nobody reads", [](const std::string& t, const std::string&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
      {"an empty folder", [](const std::string& t, const std::string&) { ASSERT_EQ(::mkdir(t.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    Folder folder;
    auto path = folder.file("web-agent.json");
    auto temporary = folder.file("web-agent.json.tmp");
    auto other = folder.file("other");
    testing::write_file(other, "not the agent's");
    ASSERT_NO_FATAL_FAILURE(c.plant(temporary, other)) << c.name;
    auto m = make(path);
    EXPECT_TRUE(ends_on_its_own([&] { m.agent->revoke_origin(kSite); },
                                [&] { open_other_end(temporary, O_RDONLY); }))
        << c.name;
    EXPECT_EQ(testing::read_file(path), config_text({})) << c.name;
    EXPECT_EQ(testing::read_file(other), "not the agent's") << c.name;
    struct stat st {};
    // `lstat` looks at the entry itself. `stat` would also fail on a dangling link and so miss one
    // left behind.
    EXPECT_NE(::lstat(temporary.c_str(), &st), 0) << c.name;
  }
}

TEST(AgentSettings, ConcurrentChangesLeaveTheNewestStateOnDisk) {
  Folder folder;
  auto path = folder.file("web-agent.json");
  auto m = make(path);
  // Eight threads make 25 changes each, 200 saves in all, and each replaces the whole list with a
  // single origin. Which one wins is not predictable.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(m.agent->set_extra_origins({"http://h" + std::to_string(t) + "-" + std::to_string(i)}).ok());
    });
  for (auto& t : threads) t.join();
  auto status = m.agent->status();
  // The file is compared with the final status, not with a fixed origin. They would differ if a
  // save carrying an older state reached the disk after a newer one.
  EXPECT_EQ(testing::read_file(path), config_text({true, status.extra_origins, {}}));
}

TEST(AgentStatus, IsWrittenInRecordOrder) {
  // The stored digest "d" must not show up in the text: a pairing is listed with its origin and
  // times only.
  auto m = make(std::nullopt, {false, {"http://a"}, {{"o", "d", 7, 8}}});
  auto text = to_json_text(m.agent->status());
  EXPECT_EQ(text, std::string(R"({"enabled":false,"port":null,"error":null,"builtinOrigins":[")") +
                      std::string(production_origin()) + R"(",")" + std::string(staging_origin()) +
                      R"("],"extraOrigins":["http://a"],"pairings":[{"origin":"o","createdAt":7,"lastUsedAt":8}],)"
                      R"("pending":[]})");
  auto pending = m.agent->request_pairing(kSite);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(to_json_text(*pending), R"({"id":")" + pending->id + R"(","origin":")" + kSite + R"(","code":")" +
                                        pending->code + R"("})");
}

TEST(AgentPairing, RequestAnswerAndCollectOnce) {
  Folder folder;
  auto m = make(folder.file("web-agent.json"));
  auto& agent = *m.agent;
  auto first = agent.request_pairing(kSite);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(made_of(first->id, kHex, 32));
  EXPECT_TRUE(made_of(first->code, "0123456789", 4));
  // The pairing notice carries the site and the code and comes before the general change notice.
  EXPECT_EQ(m.record->take(), (std::vector<std::string>{"pairing " + kSite + " " + first->code, "changed"}));

  // Asking again replaces the site's own request.
  auto second = agent.request_pairing(kSite);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->id, first->id);
  // A replaced request answers as expired, just like an id that was already collected, so its old
  // code can no longer be approved.
  EXPECT_EQ(detail::pairing_state(agent, first->id, kSite).kind, PairingState::Kind::expired);
  auto pending = detail::pairing_state(agent, second->id, kSite);
  EXPECT_EQ(pending.kind, PairingState::Kind::pending);
  EXPECT_EQ(pending.value, second->code);
  m.record->take();

  ASSERT_TRUE(agent.answer_pairing(second->id, true).ok());
  EXPECT_EQ(m.record->take(), std::vector<std::string>{"changed"});
  // An id can be answered once. The second answer fails even though the site has not collected the
  // first one yet.
  auto again = agent.answer_pairing(second->id, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "This approval request has expired. Send the request from the web app again.");
  // Another origin learns nothing and leaves the answer in place.
  EXPECT_EQ(detail::pairing_state(agent, second->id, kOther).kind, PairingState::Kind::expired);
  // The first successful look hands out the token, 64 hex digits, and uses it up; the same call
  // then gives expired. Callers must keep the value, since the agent stores only its digest.
  auto approved = detail::pairing_state(agent, second->id, kSite);
  ASSERT_EQ(approved.kind, PairingState::Kind::approved);
  EXPECT_TRUE(made_of(approved.value, kHex, 64));
  EXPECT_EQ(detail::pairing_state(agent, second->id, kSite).kind, PairingState::Kind::expired);

  // Only the digest reaches the file.
  auto saved = testing::read_file(folder.file("web-agent.json"));
  EXPECT_EQ(saved.find(approved.value), std::string::npos);
  // Without this check the one above would also pass if the pairing had not been saved at all.
  EXPECT_NE(saved.find(sha256_hex(approved.value)), std::string::npos);

  auto denied = agent.request_pairing(kOther);
  ASSERT_TRUE(agent.answer_pairing(denied->id, false).ok());
  // A denial is likewise delivered once and then forgotten.
  EXPECT_EQ(detail::pairing_state(agent, denied->id, kOther).kind, PairingState::Kind::denied);
  EXPECT_EQ(detail::pairing_state(agent, denied->id, kOther).kind, PairingState::Kind::expired);
}

TEST(AgentPairing, AtMostThreeSitesWaitAndRequestsExpire) {
  auto m = make(std::nullopt);
  auto& agent = *m.agent;
  std::vector<PendingPairing> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(*agent.request_pairing("https://s" + std::to_string(i)));
  m.record->take();
  auto refused = agent.request_pairing("https://s3");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Too many sites are waiting for approval in Corvantis Desktop. Answer them first.");
  // A refused request announces nothing, so no prompt appears for a site that cannot be answered.
  EXPECT_TRUE(m.record->take().empty());
  EXPECT_TRUE(agent.request_pairing("https://s0").ok());  // its own request does not count

  // Approving s1 takes it off the pending list, which leaves s0 and s2, hence the two below. They
  // are still there after 119 seconds and gone at 120.
  ASSERT_TRUE(agent.answer_pairing(waiting[1].id, true).ok());
  detail::advance_clocks_for_tests(std::chrono::seconds(119));
  EXPECT_EQ(agent.status().pending.size(), 2u);
  detail::advance_clocks_for_tests(std::chrono::seconds(1));
  EXPECT_TRUE(agent.status().pending.empty());
  m.record->take();
  // The approved token nobody collected is gone with its request's time.
  EXPECT_EQ(detail::pairing_state(agent, waiting[1].id, "https://s1").kind, PairingState::Kind::expired);
  EXPECT_EQ(agent.answer_pairing(waiting[2].id, true).error(),
            "This approval request has expired. Send the request from the web app again.");
  // This site was refused above; the expired requests have made room for it.
  EXPECT_TRUE(agent.request_pairing("https://s3").ok());
}

TEST(AgentPairing, TokensAdmitOnlyTheirOriginUntilRemoved) {
  Folder folder;
  auto path = folder.file("web-agent.json");
  auto m = make(path);
  auto& agent = *m.agent;
  // Goes through the whole exchange of request, approval and collection, and returns the token. It
  // uses EXPECT because ASSERT needs a function that returns nothing.
  auto pair = [&](const std::string& origin) {
    auto p = agent.request_pairing(origin);
    EXPECT_TRUE(agent.answer_pairing(p->id, true).ok());
    return detail::pairing_state(agent, p->id, origin).value;
  };
  auto one = pair(kSite);
  auto two = pair(kSite);
  auto other = pair(kOther);
  // Pairing a site again adds a token and leaves its earlier one valid, so two pairings for one
  // site and one for the other make three.
  EXPECT_EQ(agent.status().pairings.size(), 3u);
  EXPECT_FALSE(agent.check_token(kSite, ""));
  // The token is valid, but for the other site: token and origin have to match together.
  EXPECT_FALSE(agent.check_token(kSite, other));
  EXPECT_FALSE(agent.check_token(kSite, one + "0"));

  // The first use is saved; later ones within the hour stay in memory.
  EXPECT_TRUE(agent.check_token(kSite, one));
  // Index 0 is the pairing of `one`, the first made. Its last use was 0 until the check above
  // saved a real time.
  auto used = parse_config(testing::read_file(path));
  ASSERT_TRUE(used.ok());
  auto first_use = used->pairings[0].last_used_at;
  EXPECT_GT(first_use, 0u);
  detail::advance_clocks_for_tests(std::chrono::minutes(30));
  EXPECT_TRUE(agent.check_token(kSite, one));
  EXPECT_EQ(parse_config(testing::read_file(path))->pairings[0].last_used_at, first_use);
  // Together with the 30 minutes before, 91 minutes have passed since the saved use, so this check
  // writes a new time.
  detail::advance_clocks_for_tests(std::chrono::minutes(61));
  EXPECT_TRUE(agent.check_token(kSite, one));
  EXPECT_GT(parse_config(testing::read_file(path))->pairings[0].last_used_at, first_use);

  m.record->take();
  agent.unpair_token(kSite, "no such token");
  // An unknown token removes nothing and is not announced.
  EXPECT_TRUE(m.record->take().empty());
  agent.unpair_token(kSite, one);
  EXPECT_EQ(m.record->take(), std::vector<std::string>{"changed"});
  EXPECT_FALSE(agent.check_token(kSite, one));
  // `unpair_token` ends one pairing and leaves the site's other token working, while
  // `revoke_origin` below ends them all.
  EXPECT_TRUE(agent.check_token(kSite, two));
  agent.revoke_origin(kSite);
  EXPECT_FALSE(agent.check_token(kSite, two));
  EXPECT_TRUE(agent.check_token(kOther, other));
  agent.revoke_origin("https://never.example");
  // The two notices come from the two revokes, the second of them for a site that was never
  // paired. The first uses of `two` and `other` in between announce nothing.
  EXPECT_EQ(m.record->take(), (std::vector<std::string>{"changed", "changed"}));
}

TEST(AgentPairing, OnlyTheWholeDigestOfAStoredPairingAdmits) {
  // The well-known SHA-256 result for "abc" pins the digest function, on which the stored digests
  // below depend.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string token = "a token of the site";
  const std::string digest = sha256_hex(token);
  std::string last_changed = digest;
  // Picks a digit that is sure to differ from the last one, so the two digests disagree in their
  // final character only.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  for (auto [stored, admits] : std::initializer_list<std::pair<std::string, bool>>{
           {digest, true}, {last_changed, false}, {"", false}, {digest.substr(0, 32), false}, {digest + "0", false}}) {
    Folder folder;
    auto path = folder.file("web-agent.json");
    // The digest is written straight into the file, which allows stored values that pairing would
    // not produce: empty, cut to 32 characters or one too long. None of them may admit the right
    // token.
    testing::write_file(path, config_text({true, {}, {{kSite, stored, 1, 0}}}));
    EXPECT_EQ(load(path).agent->check_token(kSite, token), admits) << stored;
  }
}

TEST(AgentOrigins, ExtraOriginsAreNormalisedOrRefusedWhole) {
  auto m = make(std::nullopt);
  auto& agent = *m.agent;
  // Nine entries go in. Blanks around them, letter case in scheme and host, default ports and a
  // closing slash are dropped, and the accented host turns into its ASCII form. The literal is
  // split before "cher" because the c would otherwise be read as another digit of the hex escape.
  ASSERT_TRUE(agent
                  .set_extra_origins({" HTTP://Example.COM:80/ ", "https://example.com:443", "https://example.com",
                                      "http://[::1]:8080", "", "  ", "http://127.0.0.1:1420",
                                      std::string(production_origin()) + "/", "https://b\xC3\xBC" "cher.example"})
                  .ok());
  // Five of the nine remain, in the order given: the two blank entries, the repeated https origin
  // and the built-in production origin are left out.
  EXPECT_EQ(agent.status().extra_origins,
            (std::vector<std::string>{"http://example.com", "https://example.com", "http://[::1]:8080",
                                      "http://127.0.0.1:1420", "https://xn--bcher-kva.example"}));
  m.record->take();
  for (const char* bad : {"example.com", "ftp://example.com", "https://example.com/path", "https://example.com?",
                          "https://example.com#", "https://user@example.com", "https://:pw@example.com",
                          "https://example.com/?q=1", "file:///etc"}) {
    // A valid origin comes first to show that one bad entry refuses the whole list. The message
    // quotes the entry with the surrounding blanks and line break removed.
    auto refused = agent.set_extra_origins({"https://fine.example", std::string("  ") + bad + "\n"});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), std::string(bad) + " is not a web address like https://" + CORVANTIS_AGENT_EXAMPLE_HOST);
  }
  // The list from before the refused calls is still in place, and no change was announced.
  EXPECT_EQ(agent.status().extra_origins.size(), 5u);
  EXPECT_TRUE(m.record->take().empty());

  // Exact text only: browsers send the serialised form.
  EXPECT_TRUE(agent.is_allowed_origin("http://example.com"));
  EXPECT_FALSE(agent.is_allowed_origin("http://Example.com"));
  EXPECT_FALSE(agent.is_allowed_origin("http://example.com/"));
  EXPECT_TRUE(agent.is_allowed_origin(production_origin()));
  EXPECT_TRUE(agent.is_allowed_origin(staging_origin()));
  EXPECT_TRUE(agent.is_allowed_origin("http://127.0.0.1:1420"));  // as an extra origin
  // Refused here because `dev` is off and the origin is not in the extra list; the next line turns
  // `dev` on.
  EXPECT_FALSE(agent.is_allowed_origin("http://localhost:1420"));
  EXPECT_TRUE(make(std::nullopt, {}, true).agent->is_allowed_origin("http://localhost:1420"));
}

// Only the origin taken off the extra list loses its pairing. The built-in one and the localhost
// one stay, although neither is in the new list, so pairings are matched against what was removed
// and not against what is allowed now.
TEST(AgentOrigins, RemovingAnOriginRemovesItsPairings) {
  auto m = make(std::nullopt, {true,
                               {"https://kept.example", "https://dropped.example"},
                               {{"https://kept.example", "a", 1, 0},
                                {"https://dropped.example", "b", 1, 0},
                                {std::string(production_origin()), "c", 1, 0},
                                {"http://localhost:1420", "d", 1, 0}}});
  ASSERT_TRUE(m.agent->set_extra_origins({"https://kept.example"}).ok());
  std::vector<std::string> left;
  for (const auto& p : m.agent->status().pairings) left.push_back(p.origin);
  EXPECT_EQ(left, (std::vector<std::string>{"https://kept.example", std::string(production_origin()),
                                            "http://localhost:1420"}));
  // The new list and the dropped pairing are announced as a single change.
  EXPECT_EQ(m.record->take(), std::vector<std::string>{"changed"});
  ASSERT_TRUE(m.agent->set_extra_origins({}).ok());
  // Emptying the list removes the pairing of the kept site too, leaving the two that never
  // depended on it.
  EXPECT_EQ(m.agent->status().pairings.size(), 2u);
}

}  // namespace
}  // namespace corvantis::web_agent
