#include "cli/app.h"

int main(int argc, char** argv) { return kavrik::cli::run(argc, argv); }
