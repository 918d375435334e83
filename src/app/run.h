// Start-up: assembles the application and runs it until it ends.
#pragma once

namespace corvantis::app {

// Registers the plug-ins (single-instance, deep-link, opener, updater,
// process), the setup step and the dispatcher, builds the context on its own
// thread with an 8 MiB stack, then runs the event loop on this thread.
// "--headless" selects the headless back end. Returns the exit status; fatal
// start-up errors give 101 with their message on standard error.
int run(int argc, char** argv);

}  // namespace corvantis::app
