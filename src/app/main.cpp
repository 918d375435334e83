// The program's entry: everything happens in `run`.
#include "app/run.h"

int main(int argc, char** argv) { return corvantis::app::run(argc, argv); }
