/*
 * Passes the command line unchanged to the check command's entry point.
 */
#include "cli/check.h"

int main(int argc, char** argv) { kavrik::cli::runCheck(argc, argv); }
