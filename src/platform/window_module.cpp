// The window back end lives in a module of its own beside the program, so
// that only a run that opens the window maps GTK and WebKitGTK.
#include <dlfcn.h>

#include <cstdlib>

#include "platform/detail.h"

namespace corvantis::platform {

namespace {

// The module's libraries look their symbols up among themselves first: behind
// the program's own ninety-odd libraries (gRPC, curl, abseil) every lookup of
// GTK and WebKitGTK would first miss in all of them, some 50 ms of the
// window's start-up. Not where another allocator or a sanitizer is put in
// front of everything: those must be found first by every library.
int binding() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 0;
#else
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && *preload ? 0 : RTLD_DEEPBIND;
#endif
}

}  // namespace

Result<std::unique_ptr<Backend>> make_window_backend() {
  std::string path = program_directory() + "/" + CORVANTIS_MODULE_DIR + "/window/" + kWindowModule;
  // Kept for the life of the process: the back end's code runs until exit.
  // Bound lazily, as the program's own libraries are.
  void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | binding());
  if (!module) return fail("the window module cannot be loaded: " + std::string(::dlerror()));
  auto make = reinterpret_cast<Backend* (*)()>(::dlsym(module, kWindowBackendSymbol));
  if (!make) return fail("the window module has no back end: " + path);
  return std::unique_ptr<Backend>(make());
}

}  // namespace corvantis::platform
