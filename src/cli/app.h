// The program's top: the command line, the choice of one mode and the end of the process.
// The modes' work lives in config, display, launch and the engine; this only sequences it.
#pragma once

namespace kavrik::cli {

// The signals no mode acts on and whose default action would end the process without a word
// (and leave its PID file behind): blocked and ignored; and SIGUSR1, blocked, which the daemon
// waits for to reopen its log. Called first in main, before any thread exists, so that every
// thread and the relaunched process start with them so.
void maskSignals();

// Parses the command line, runs exactly one mode and ends the process.
int run(int argc, char** argv);

}  // namespace kavrik::cli
