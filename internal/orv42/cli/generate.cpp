// The generate command: the general entry to identity generation.
#include "internal/orv42/cli/commands.h"
#include "internal/orv42/cli/prompt.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/terminal/terminal.h"

namespace orv42::cli {

void handleGenerate(const Args&) {
  printCommandHeader("🔐 ORV-42 GENERATOR [Mode: " + upperMode() + "]");

  const settings::RunSettings& rs = settings::Settings();
  if (rs.selectedIdentityType == "user" && rs.selectedIdentityIndex > 0) {
    handleUserGenerate(rs.selectedIdentityIndex);
    return;
  }
  if (rs.selectedIdentityType == "device" && rs.selectedIdentityIndex > 0) {
    handleDeviceGenerate(rs.selectedIdentityIndex);
    return;
  }

  terminal::WriteRaw("\n");
  terminal::PrintColored("Identity type (user/device, default user): ", terminal::ColorYellow);
  const std::string type = crypto::ToLower(terminal::ReadLine());
  // No range check here: 0 makes the flow ask again, anything out of range ends it there.
  if (type == "device") {
    handleDeviceGenerate(askInteger("📟 Device ID (default 1000, range 1000-9999999): ", kMinDeviceID, kMinDeviceID));
  } else {
    handleUserGenerate(askInteger("📛 User Identity Index (default 1, range 1-999): ", kMinUserIndex, kMinUserIndex));
  }
}

}  // namespace orv42::cli
