// Interrupt handling: on SIGINT or SIGTERM wipe the secret, restore the terminal and exit.
#pragma once

namespace orv42::cli {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started afterwards) and
// starts a task that waits for the first of them and then runs handleInterrupt. Call before any
// other thread is started.
void SetupSignalHandler();

// Wipes the master secret and any displayed words, restores the terminal, reports and exits 1.
[[noreturn]] void handleInterrupt();

}  // namespace orv42::cli
