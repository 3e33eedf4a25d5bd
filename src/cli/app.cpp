#include "cli/app.h"

#include "console/status.h"

namespace kavrik::cli {

int Main(int /*argc*/, char** /*argv*/) { console::Exit(0); }

}  // namespace kavrik::cli
