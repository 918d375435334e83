// Kept apart from the tests: Xlib's macros (None, Status, True) clash with
// what they include.
#include "x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvantis::test {

namespace {
// Other tests share the display: a window of theirs may go between listing and
// asking after it, and Xlib's default handler would end this process for that.
int ignore_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

bool minimise_window_of(int pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XErrorHandler previous = XSetErrorHandler(&ignore_error);
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  Window root = DefaultRootWindow(display), parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  bool found = false;
  if (pid_atom != None && XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
          attributes.override_redirect)
        continue;
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &value) == Success &&
          value && format == 32 && items == 1 && *reinterpret_cast<unsigned long*>(value) == static_cast<unsigned long>(pid)) {
        XUnmapWindow(display, children[i]);
        found = true;
      }
      if (value) XFree(value);
    }
  }
  if (children) XFree(children);
  XSync(display, False);
  XCloseDisplay(display);
  XSetErrorHandler(previous);
  return found;
}

}  // namespace corvantis::test
