// Interrupt handling: on SIGINT or SIGTERM wipe the secret, restore the terminal and exit; in the web
// service SIGHUP runs the reload actions instead.
#pragma once

#include <functional>

namespace orv42::cli {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started afterwards) and
// starts a task that waits for the first of them and then runs handleInterrupt. Call before any
// other thread is started. With reloadOnHangup (the web service) SIGHUP is blocked and waited for
// too: each one runs the reload actions (RunReloadActions) and the process goes on. Without it
// SIGHUP keeps its default effect.
void SetupSignalHandler(bool reloadOnHangup = false);

// Wipes the master secret and any displayed words, runs what was registered with AtInterrupt,
// restores the terminal, reports and exits 1.
[[noreturn]] void handleInterrupt();

// Registers work that must be done before the process ends on an interrupt (the web service
// writes heartbeat times still held in memory). It runs on the interrupt's task.
void AtInterrupt(std::function<void()> fn);

// Registers an action for SIGHUP, what `systemctl reload` and logrotate send (the web service reopens
// its audit log). Actions run on the signal task, one SIGHUP after the other, in the order they were
// registered; an action must not end the process.
void AtReload(std::function<void()> fn);

// Runs the registered reload actions: the one place a SIGHUP is handled.
void RunReloadActions();

}  // namespace orv42::cli
