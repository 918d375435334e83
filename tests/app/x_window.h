// What a window manager does to the program's window, done from the test
// under a display that has none.
#pragma once

namespace corvantis::test {

// Unmaps the shown top-level window of process `pid`, as a window manager
// does when it minimises it; false when there is none.
bool minimise_window_of(int pid);

}  // namespace corvantis::test
