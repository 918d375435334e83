// The updater plug-in's gates: the release description comes over HTTPS
// only, and nothing is installed that was not downloaded and verified.
#include <gtest/gtest.h>

#include <future>

#include "app/updater_plugin.h"
#include "support/http_server.h"

namespace corvantis::app {
namespace {

class UpdaterPlugin : public ::testing::Test {
 protected:
  // Sends one command to the plug-in and waits for its reply.
  std::string call(std::string_view command, nlohmann::json args) {
    // The reply callback shares ownership of the promise, so a reply that comes after the time-out
    // below still finds it alive.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    platform::Call c;
    c.command = "plugin:updater|" + std::string(command);
    c.payload.value = std::move(args);
    c.app = &app;
    // The prefix tells success from failure; the tests' expected errors follow it as JSON strings,
    // quotes included.
    c.reply = platform::Reply([promise](bool ok, std::string text) { promise->set_value((ok ? "ok " : "error ") + text); });
    EXPECT_TRUE(plugin->handle(command, c));
    c.reply = {};
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "(no reply)";
    return future.get();
  }

  void start(const std::string& endpoint) {
    ASSERT_TRUE(plugin->initialize(app, {{"endpoints", {endpoint}}, {"pubkey", "x"}}).ok());
  }

  // Members are destroyed in reverse order, so the plug-in goes before the app it was initialised
  // with.
  platform::App app{[] {
                      platform::Context c;
                      c.version = "1.0.1";
                      return c;
                    }(),
                    platform::Mode::headless, {}};
  std::unique_ptr<platform::Plugin> plugin = updater_plugin();
};

TEST_F(UpdaterPlugin, PlainHttpEndpointIsNotFetched) {
  test::LoopbackHttpServer server;
  // The offered 9.0.0 is newer than the app's 1.0.1, so a fetch would lead to a different reply
  // than the error expected below.
  server.on("/latest.json", [](test::Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "application/json"}}, R"({"version":"9.0.0","url":"http://x/","signature":"x"})");
  });
  start(server.url("/latest.json"));
  std::string reply = call("check", nlohmann::json::object());
  EXPECT_TRUE(reply.starts_with("error \"Could not fetch " + server.url("/latest.json"))) << reply;
  // The error text alone would not prove that no request was sent; the server's empty list does.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterPlugin, NothingUnknownOrUnverifiedIsDownloadedOrInstalled) {
  // No check runs in this test, so the plug-in has learned of no release and the id 1 stands for
  // nothing.
  start("https://127.0.0.1:1/latest.json");
  EXPECT_EQ(call("download", {{"rid", 1}}), "error \"No update is known under that id\"");
  EXPECT_EQ(call("download_and_install", {{"rid", 1}}), "error \"No update is known under that id\"");
  EXPECT_EQ(call("install", {{"rid", 1}}), "error \"No verified update has been downloaded\"");
}

}  // namespace
}  // namespace corvantis::app
