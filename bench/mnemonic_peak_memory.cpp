// Derives one own-scheme wallet mnemonic in a fresh process and reports the peak resident memory,
// which should stay close to the 256 MiB the Argon2id step needs (no second copy of it).
#include <sys/resource.h>

#include <cstdio>

#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/wordlist.h"
#include "pkg/shared/wordlists/store.h"

int main() {
  orv42::wordlists::InitializeWordlists();
  if (!orv42::core::EnsureWordlistLoaded()) return 1;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto words = orv42::core::DeriveWalletMnemonic("correct horse battery staple", "", 27, 0);
  if (!words) return 1;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double baseline = static_cast<double>(before.ru_maxrss) / 1024.0;
  const double growth = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  std::printf("peak resident memory: %.1f MiB (process before the derivation: %.1f MiB, derivation: %.1f MiB, limit 260 MiB)\n",
              baseline + growth, baseline, growth);
  return growth <= 260.0 ? 0 : 2;
}
