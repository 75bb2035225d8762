// The commands of the command-line face: handlers that exit on failure, and testable flows behind them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/orv42/core/identity.h"
#include "internal/orv42/support/error.h"

namespace orv42::cli {

// Each handle* function prints its red error line and ends the process with status 1 when it
// fails; the run* flow behind it returns that line as the error instead, so the flows can be
// tested in-process.

using Args = std::vector<std::string>;

inline constexpr std::int64_t kMinUserIndex = 1;
inline constexpr std::int64_t kMaxUserIndex = 999;
inline constexpr std::int64_t kMinDeviceID = 1000;
inline constexpr std::int64_t kMaxDeviceID = 9999999;

// generate: banner and title, then a user or device identity, from --identity or by asking for
// the type and the index.
void handleGenerate(const Args& args);

// identity: banner and title, then the user identity of the --identity user index (asked for when
// --identity chose a device).
void handleIdentity(const Args& args);
// device: the same for a device ID.
void handleDevice(const Args& args);

// The user flow: index (0 = ask), secret, passphrase, base proof, base mnemonic, identity, display.
void handleUserGenerate(std::int64_t index);
support::Status runUserGenerate(std::int64_t index);
// The device flow: the same for a device ID.
void handleDeviceGenerate(std::int64_t deviceID);
support::Status runDeviceGenerate(std::int64_t deviceID);

// The identity blocks printed at the end of the two flows.
void displayUserIdentity(const core::DUVOIdentity& identity);
void displayDeviceIdentity(const core::DUVOIdentity& identity);

// wallet: a wallet mnemonic from the secret, a passphrase and the wallet proof, shown with the
// interactive display.
void handleWallet(const Args& args);
support::Status runWallet();

// verify: checks a typed mnemonic (word count, words, BIP-39 checksum).
void handleVerify();
support::Status runVerify();

// approval-key: the user identity of the --identity user index (asked for when --identity chose a
// device), its approval key and the JSON body that enrols the key at the web service.
void handleApprovalKey(const Args& args);
support::Status runApprovalKey(std::int64_t index);

// validate: reports the size of the loaded word list.
void handleValidate();

}  // namespace orv42::cli
