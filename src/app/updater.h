// The updater's core: the release description, version order and the
// minisign signature check that every download must pass before use.
//
// The endpoint and the public key are build settings
// (CORVANTIS_UPDATER_ENDPOINT, CORVANTIS_UPDATER_PUBKEY).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvantis::app {

// The compiled-in settings: an https URL, and the Base64 text of a minisign
// public key file (comment line and key line).
std::string_view updater_endpoint();
std::string_view updater_pubkey();

// One release as the download host describes it, for one platform.
struct UpdateRelease {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 text of a minisign signature file
  nlohmann::json description;  // the whole description as read
};

// Reads {"version" (or "name"), "notes", "pub_date", and either "platforms":
// {KEY: {"url", "signature"}} or a top-level "url" and "signature"}.
Result<UpdateRelease> parse_release(std::string_view json_text, std::string_view platform_key);

// Whether OFFERED comes after CURRENT in semantic-version order; a leading
// "v" is allowed on either. Fails when either is not a version.
Result<bool> is_newer(std::string_view offered, std::string_view current);

// Checks DATA against a minisign signature ("Ed", or "ED" over the BLAKE2b-512
// digest), the key id, and the signature over the trusted comment. Both
// texts are Base64 of the minisign files.
Result<void> verify_minisign(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64);

}  // namespace corvantis::app
