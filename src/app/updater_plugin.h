// The updater plug-in: checks the configured endpoint for a newer release and
// downloads it; nothing downloaded is kept unless its minisign signature
// verifies against the configured key.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace corvantis::app {

std::unique_ptr<platform::Plugin> updater_plugin();

}  // namespace corvantis::app
