// Which web origins the agent serves: the two built in, the development pair
// in a build that asks for it, and the ones the user added.
#include <algorithm>

#include "text/unicode.h"
#include "url/url.h"
#include "web_agent/detail.h"

namespace corvantis::web_agent {

using detail::AgentConfig;
using detail::Pairing;
using detail::PairingState;

namespace {

bool is_builtin(std::string_view origin) { return origin == production_origin() || origin == staging_origin(); }

bool is_dev(std::string_view origin) {
  return std::find(std::begin(detail::kDevOrigins), std::end(detail::kDevOrigins), origin) !=
         std::end(detail::kDevOrigins);
}

// The origin of a bare web address: http or https, a host, nothing else.
std::optional<std::string> web_origin(std::string_view entry) {
  auto parsed = url::parse(entry);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  if (!u.host || u.host->empty() || !u.username.empty() || !u.password.empty()) return std::nullopt;
  if (u.query || u.fragment || !(u.path.empty() || u.path == "/")) return std::nullopt;
  return u.origin();
}

// The user's list as it is stored, or none with `failure` naming the first bad entry.
std::optional<std::vector<std::string>> validate_origins(const std::vector<std::string>& origins,
                                                         std::string& failure) {
  std::vector<std::string> list;
  for (const auto& entry : origins) {
    auto trimmed = text::trim(entry);
    if (trimmed.empty()) continue;
    auto origin = web_origin(trimmed);
    if (!origin) {
      failure = std::string(trimmed) + " is not a web address like https://" + CORVANTIS_AGENT_EXAMPLE_HOST;
      return std::nullopt;
    }
    if (is_builtin(*origin) || std::find(list.begin(), list.end(), *origin) != list.end()) continue;
    list.push_back(std::move(*origin));
  }
  return list;
}

}  // namespace

bool Agent::is_allowed_origin(std::string_view origin) {
  if (is_builtin(origin)) return true;
  if (core_->allow_dev_origins && is_dev(origin)) return true;
  std::lock_guard lock(core_->mutex);
  const auto& extra = core_->inner.config.extra_origins;
  return std::find(extra.begin(), extra.end(), origin) != extra.end();
}

Result<void> Agent::set_extra_origins(const std::vector<std::string>& origins) {
  std::string failure;
  auto list = validate_origins(origins, failure);
  if (!list) return fail(std::move(failure));
  detail::Core::Removal removal;
  {
    std::lock_guard lock(core_->mutex);
    auto& config = core_->inner.config;
    config.extra_origins = std::move(*list);
    // Pairings of an origin that is no longer allowed go at once, so their
    // tokens stay dead even if the origin is added again.
    std::erase_if(config.pairings, [&](const Pairing& p) {
      return !is_builtin(p.origin) && !is_dev(p.origin) &&
             std::find(config.extra_origins.begin(), config.extra_origins.end(), p.origin) ==
                 config.extra_origins.end();
    });
    removal = core_->removal_locked();
  }
  core_->finish(removal);
  return {};
}

}  // namespace corvantis::web_agent
