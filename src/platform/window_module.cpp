// The window back end lives in a module of its own beside the program, so
// that only a run that opens the window maps GTK and WebKitGTK.
#include <dlfcn.h>

#include "platform/internal.h"

namespace corvantis::platform {

Result<std::unique_ptr<Backend>> make_window_backend() {
  std::string path = program_directory() + "/" + CORVANTIS_MODULE_DIR + "/" + kWindowModule;
  // Kept for the life of the process: the back end's code runs until exit.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return fail("the window module cannot be loaded: " + std::string(::dlerror()));
  auto make = reinterpret_cast<Backend* (*)()>(::dlsym(module, kWindowBackendSymbol));
  if (!make) return fail("the window module has no back end: " + path);
  return std::unique_ptr<Backend>(make());
}

}  // namespace corvantis::platform
