// Command dispatch of the command-line face.
#include "internal/orv42/cli/dispatch.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "internal/orv42/cli/commands.h"
#include "internal/orv42/cli/prompt.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/terminal/banner.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::cli {

namespace {

using Handler = std::function<void(const Args&)>;

// The command table. Handlers receive the arguments after the command word; none reads them.
const std::map<std::string, Handler, std::less<>>& commands() {
  // Built on the first call and deliberately never deleted, so the table stays valid while the
  // process exits, even when a handler ends it with std::exit. The transparent std::less<> lets a
  // string_view be looked up without building a string.
  static const auto* table = new std::map<std::string, Handler, std::less<>>{
      {"generate", handleGenerate},
      {"identity", handleIdentity},
      {"device", handleDevice},
      {"wallet", handleWallet},
      {"approval-key", handleApprovalKey},
      {"verify", [](const Args&) { handleVerify(); }},
      {"validate", [](const Args&) { handleValidate(); }},
      {"help", [](const Args&) { terminal::PrintUsage(runMode()); }},
  };
  return *table;
}

}  // namespace

void RunWithCommand(std::string_view command, const std::vector<std::string>& args) {
  const auto& table = commands();
  auto it = table.find(command);
  if (it == table.end()) {
    terminal::WriteRaw("❌ Unknown command: " + std::string(command) + "\n");
    terminal::PrintUsage(runMode());
    // std::exit does not return and does not unwind the stack, so the master secret has to be
    // cleared before it.
    settings::ClearMasterSecret();
    std::exit(1);
  }
  // Reached only with a known command. A handler that fails may end the process itself, so a
  // return from here means it finished.
  it->second(args);
}

}  // namespace orv42::cli
