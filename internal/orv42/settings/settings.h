// The process-wide run settings filled once by the entry from the command line.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/orv42/support/error.h"

namespace orv42::settings {

// Value of the --identity option: "user <1-999>" or "device <1000-9999999>".
struct IdentityFlag {
  std::string Type;  // "user", "device" or empty when the option was not given
  std::int64_t Value = 0;

  // Parses the option text; on error the flag is left unchanged.
  support::Status Set(std::string_view text);
  // "user 007" or "device 0001000".
  std::string String() const;
};

struct RunSettings {
  std::string generationMode = "orv42";
  bool debug = false;
  bool webEnabled = false;
  std::string webMode = "internal";
  bool trustProxy = false;
  bool devMode = false;
  std::string externalURL;
  std::string customListenAddress;
  std::int64_t stretchFactor = 0;
  IdentityFlag identityOption;
  std::string selectedIdentityType;
  std::int64_t selectedIdentityIndex = 0;
  std::int64_t userIndex = 1;
  std::int64_t deviceIndex = 1000;
  std::int64_t walletWordCount = 0;
  std::string passphrase;
  std::string accessToken;
};

// The settings of this process. Written by the entry before any command or service starts, read
// afterwards without a lock.
RunSettings& Settings();

// The master secret typed at start. It has its own lock because the interrupt task may clear it
// at any moment, also while the entry is still storing it.
void StoreMasterSecret(std::string_view secret);
// Overwrites the stored secret with zero bytes and empties it.
void ClearMasterSecret();
// True when a secret is held.
bool HasMasterSecret();
// Whether a secret is held and equals the text (compared in constant time).
bool MasterSecretEquals(std::string_view secret);

}  // namespace orv42::settings
