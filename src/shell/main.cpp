// Process entry: everything happens in shell::run.
#include "shell/Run.h"

int main(int argc, char** argv) { return shell::run(argc, argv); }
