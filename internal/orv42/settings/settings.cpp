// The process-wide run settings filled once by the entry from the command line.
#include "internal/orv42/settings/settings.h"

#include <cstdio>
#include <vector>

#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/text.h"

namespace orv42::settings {

namespace {

// Guards g_masterSecret; every function below that touches the secret takes it.
std::mutex g_masterSecretLock;
std::string g_masterSecret;

}  // namespace

// Checks everything before it assigns, so a failed call leaves the previous Type and Value as they
// were. "user 7" sets Type to "user" and Value to 7; "user 1000" is refused.
support::Status IdentityFlag::Set(std::string_view text) {
  std::vector<std::string_view> fields = crypto::SplitFields(text);
  if (fields.size() != 2) {
    return support::Fail("identity must be in format: user <1-999> or device <1000-9999999>",
                         support::ErrorKind::InvalidInput);
  }
  const support::Result<std::int64_t> parsed = support::ParseDecimalInt64(fields[1]);
  if (!parsed) {
    return support::Fail("invalid identity value: " + std::string(fields[1]),
                         support::ErrorKind::InvalidInput);
  }
  const std::int64_t value = *parsed;
  if (fields[0] == "user") {
    if (value < 1 || value > 999) {
      return support::Fail("user identity must be between 1 and 999", support::ErrorKind::InvalidInput);
    }
  } else if (fields[0] == "device") {
    if (value < 1000 || value > 9999999) {
      return support::Fail("device identity must be between 1000 and 9999999",
                           support::ErrorKind::InvalidInput);
    }
  } else {
    return support::Fail("identity type must be 'user' or 'device'", support::ErrorKind::InvalidInput);
  }
  Type = std::string(fields[0]);
  Value = value;
  return {};
}

// Pads to the full width of each range: user 7 prints as "user 007" and device 1000 as "device
// 0001000". Any Type but "user" takes the device form.
std::string IdentityFlag::String() const {
  char buf[40];
  if (Type == "user") {
    std::snprintf(buf, sizeof buf, "user %03lld", static_cast<long long>(Value));
  } else {
    std::snprintf(buf, sizeof buf, "device %07lld", static_cast<long long>(Value));
  }
  return buf;
}

RunSettings& Settings() {
  // Created at the first call and never destroyed, so the reference stays valid while the process
  // exits.
  static RunSettings* settings = new RunSettings();
  return *settings;
}

void StoreMasterSecret(std::string_view secret) {
  std::lock_guard lock(g_masterSecretLock);
  // Wiped before the assignment, which may move to a larger buffer and free the old one with the
  // previous secret still in it.
  crypto::WipeString(g_masterSecret);
  g_masterSecret.assign(secret);
}

void ClearMasterSecret() {
  std::lock_guard lock(g_masterSecretLock);
  crypto::WipeString(g_masterSecret);
}

// A secret counts as present when the string is not empty, so storing an empty one is the same as
// having none.
bool HasMasterSecret() {
  std::lock_guard lock(g_masterSecretLock);
  return !g_masterSecret.empty();
}

bool MasterSecretEquals(std::string_view secret) {
  std::lock_guard lock(g_masterSecretLock);
  // The emptiness test keeps an empty argument from matching when no secret is stored.
  return !g_masterSecret.empty() && crypto::ConstantTimeEquals(g_masterSecret, secret);
}

}  // namespace orv42::settings
