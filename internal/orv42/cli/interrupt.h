// Interrupt handling: on SIGINT or SIGTERM wipe the secret, restore the terminal and exit.
#pragma once

#include <functional>

namespace orv42::cli {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started afterwards) and
// starts a task that waits for the first of them and then runs handleInterrupt. Call before any
// other thread is started.
void SetupSignalHandler();

// Wipes the master secret and any displayed words, runs what was registered with AtInterrupt,
// restores the terminal, reports and exits 1.
[[noreturn]] void handleInterrupt();

// Registers work that must be done before the process ends on an interrupt (the web service
// writes heartbeat times still held in memory). It runs on the interrupt's task.
void AtInterrupt(std::function<void()> fn);

}  // namespace orv42::cli
