// Interrupt handling: on SIGINT or SIGTERM wipe the secret, restore the terminal and exit; in the web
// service SIGHUP runs the reload actions instead.
#include "internal/orv42/cli/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "internal/orv42/settings/settings.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::cli {

namespace {

std::mutex& hooksLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::function<void()>>& hooks() {
  static auto* list = new std::vector<std::function<void()>>;  // never destroyed: used at exit
  return *list;
}

std::mutex& reloadLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::function<void()>>& reloadActions() {
  static auto* list = new std::vector<std::function<void()>>;  // never destroyed: used until exit
  return *list;
}

}  // namespace

void AtInterrupt(std::function<void()> fn) {
  std::lock_guard lock(hooksLock());
  hooks().push_back(std::move(fn));
}

void AtReload(std::function<void()> fn) {
  std::lock_guard lock(reloadLock());
  reloadActions().push_back(std::move(fn));
}

void RunReloadActions() {
  std::lock_guard lock(reloadLock());
  for (const auto& fn : reloadActions()) fn();
}

void handleInterrupt() {
  // From here on no other task changes the screen or the terminal attributes: the display stops
  // writing (and leaves its cleanup to us), and echo is not switched off again behind our back.
  terminal::Halt();
  terminal::WriteRaw(terminal::colorEnabled ? "\r\033[K" : "\r");
  terminal::PrintColored("^C\n", terminal::ColorRed);
  settings::ClearMasterSecret();
  {
    std::lock_guard lock(hooksLock());
    for (const auto& fn : hooks()) fn();
  }
  if (terminal::displayActive.load()) terminal::CleanupScreen();
  terminal::Reset();
  terminal::WriteRaw("\r\n");
  terminal::PrintColored("⚠️  Interrupted - memory zeroed\n", terminal::ColorYellow);
  terminal::PrintColored("⚠️  Terminal restored\n", terminal::ColorGreen);
  // The main task may be anywhere; end at once without running destructors under its feet.
  ::_exit(1);
}

void SetupSignalHandler(bool reloadOnHangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (reloadOnHangup) sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (signal != SIGHUP) break;
      RunReloadActions();
    }
    handleInterrupt();
  }).detach();
}

}  // namespace orv42::cli
