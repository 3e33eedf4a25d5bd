#include "cli/app.h"

int main(int argc, char** argv) {
  kavrik::cli::maskSignals();
  return kavrik::cli::run(argc, argv);
}
