// Process entry: everything happens in shell::run.
//
// Under the sanitizer build this file is compiled without UBSan's vptr check and holds the
// program's first copy of libstdc++'s shared_ptr release path: JavaScriptCore binds to the
// program's copy of that weak symbol, and its objects carry no type information our check knows.
#include "shell/Run.h"

#include <memory>

int main(int argc, char** argv)
{
    auto first_copy = std::make_shared<int>(0);
    first_copy.reset();
    return shell::run(argc, argv);
}
