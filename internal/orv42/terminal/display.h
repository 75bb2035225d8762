// The interactive mnemonic display: three words at a time, with an idle timeout per batch.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "internal/orv42/support/generation_mode.h"

namespace orv42::terminal {

inline constexpr std::size_t kDisplayBatchSize = 3;

// How long a batch waits for the Enter key, and the step of its countdown line. The countdown
// starts at batchTimeout / countdownStep (18 with the defaults).
struct DisplayTiming {
  std::chrono::milliseconds batchTimeout{18000};
  std::chrono::milliseconds countdownStep{1000};
};

// Shows the mnemonic (words separated by white space) batch by batch, on the alternate screen
// when colour is enabled, and returns when the last batch was confirmed with Enter or a batch
// timed out. The mode picks the tag in the header.
// While it runs, displayActive is set and the words are registered with SetDisplayedWords, so
// the interrupt handler can clean up; at the end the screen is cleaned (CleanupScreen) and the
// display's own copies of the words are wiped. Never fails.
void DisplayMnemonicInteractive(std::string_view mnemonic, support::GenerationMode mode);
void DisplayMnemonicInteractive(std::string_view mnemonic, support::GenerationMode mode, const DisplayTiming& timing);

}  // namespace orv42::terminal
