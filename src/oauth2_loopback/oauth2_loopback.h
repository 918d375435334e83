// The OAuth 2 loopback redirect listener: listens on the callback URL's port
// of this computer, has the browser open the authorization URL, waits for the
// browser to come back to the callback path (with the authorization URL's
// "state", when it has one), answers it with a page that tells the user to
// close the tab, and hands back the callback's query parameters (the code
// and state, or the provider's error).
//
// Each call owns its listener for exactly its own duration. The parameters
// carry the authorization code, so they go to the caller and nowhere else.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace corvantis::platform {
class App;
}

namespace corvantis::oauth2_loopback {

// Names and values percent-decoded; of a name given twice the last wins.
using QueryParameters = std::map<std::string, std::string>;

// A JSON object of texts.
std::string to_json_text(const QueryParameters& parameters);

// Asks the system to open a URL in the default browser, without waiting for it.
using OpenUrl = std::function<Result<void>(const std::string& url)>;
using Done = std::function<void(Result<QueryParameters>)>;

// How long the sign-in waits for the browser when no time-out is given; far
// longer than a network call's, since a person signs in meanwhile.
constexpr std::uint64_t kDefaultSignInWaitMs = 300000;

// The sign-in, with `open` as the browser. Runs as a task of the runtime;
// `done` is called once, there.
void authorize(std::string authorization_url, std::string callback_url, std::optional<std::uint64_t> timeout_ms,
               OpenUrl open, Done done);

// The command: the browser is opened through the application's opener plug-in.
void oauth2_authorize(platform::App* app, std::string authorization_url, std::string callback_url,
                      std::optional<std::uint64_t> timeout_ms, Done done);

}  // namespace corvantis::oauth2_loopback
