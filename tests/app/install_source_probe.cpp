// Prints what install_source finds for this executable, for the install-source test.
#include <cstdio>

#include "app/install_source.h"

int main() {
  auto source = corvantis::app::install_source();
  std::printf("%s\n", source ? source->c_str() : "(none)");
}
