// Command dispatch of the command-line face.
#include "internal/orv42/cli/dispatch.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "internal/orv42/terminal/banner.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::cli {

namespace {

using Handler = std::function<void(const std::vector<std::string>&)>;

// The command table. Handlers receive the arguments after the command word.
const std::map<std::string, Handler, std::less<>>& commands() {
  static const auto* table = new std::map<std::string, Handler, std::less<>>{
      {"help", [](const std::vector<std::string>&) { terminal::PrintUsage(); }},
  };
  return *table;
}

}  // namespace

void RunWithCommand(std::string_view command, const std::vector<std::string>& args) {
  const auto& table = commands();
  auto it = table.find(command);
  if (it == table.end()) {
    terminal::WriteRaw("❌ Unknown command: " + std::string(command) + "\n");
    terminal::PrintUsage();
    std::exit(1);
  }
  it->second(args);
}

}  // namespace orv42::cli
