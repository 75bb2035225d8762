// Costs of the derivation engine, each costly operation beside a direct call of the library
// primitive it is built on (same parameters), so our own overhead shows as the difference.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "internal/orv42/cli/proof.h"
#include "internal/orv42/core/identity.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/pepper.h"
#include "internal/orv42/core/proof.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/argon2.h"
#include "internal/orv42/crypto/argon2_arena.h"
#include "internal/orv42/crypto/dilithium5.h"
#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/core/server_keys.h"
#include "pkg/shared/wordlists/store.h"

namespace {

using namespace orv42;

// Times the derivation functions of core, cli and crypto, and beside the Argon2id and PBKDF2 ones
// the bare library call with matching parameters. main loads the word lists and only then lets the
// registered benchmarks run. Each timed body hands its result to DoNotOptimize, since the
// optimiser could otherwise drop work whose result nobody reads. The two strings below feed the
// runs that start from a secret; the direct calls join them into one password. The remaining runs
// start from a fixed 32-byte proof and so leave the memory-hard step out.
const std::string kSecret = "correct horse battery staple";
const std::string kPassphrase = "extra words";

// One timed iteration makes `runs` hashes in a row, so with runs = 2 the reported time is the sum
// of both, not the time of one. Lanes are fixed at 4, and password, salt and output buffer are
// made before the loop so that they stay out of the timing.
void directArgon2(benchmark::State& state, std::uint32_t passes, std::uint32_t memoryKiB, std::size_t outLen,
                  int runs) {
  const std::string password = kSecret + kPassphrase;
  const std::vector<std::uint8_t> salt(32, 0x5a);
  std::vector<std::uint8_t> out(outLen);
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      int rc = argon2id_hash_raw(passes, memoryKiB, 4, password.data(), password.size(), salt.data(), salt.size(),
                                 out.data(), out.size());
      // A failed hash returns early and would look very fast; this marks the benchmark as failed
      // in the report.
      if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// A wallet as the service derives it: the process arena is faulted in before the timing starts.
void BM_WalletMnemonic27(benchmark::State& state) {
  crypto::GlobalArenaPool().Prefault();
  for (auto _ : state) benchmark::DoNotOptimize(core::DeriveWalletMnemonic(kSecret, kPassphrase, 27, 0));
}

// The own-scheme mnemonic's Argon2id (256 MiB, 8 passes, 4 lanes, 64 bytes) on one kernel and memory.
void walletArgon2(benchmark::State& state, crypto::Argon2Kernel kernel, std::span<std::uint8_t> memory) {
  // Static because this function is called inside its callers' timed loops: the joined password
  // and the salt are built at the first call only.
  static const std::string password = kSecret + kPassphrase;
  static const std::vector<std::uint8_t> salt(32, 0x5a);
  // 262144 KiB / 1024 = 256 MiB. These must stay equal to the numbers
  // BM_Argon2id_256MiB_8passes_direct passes, or the two times can no longer be compared.
  constexpr crypto::Argon2Params params{.passes = 8, .memoryKiB = 262144, .lanes = 4, .outLen = 64};
  std::vector<std::uint8_t> out(params.outLen);
  // The hash works in memory handed in by the caller, so the caller decides whether page faults
  // are part of the time.
  support::Status status = crypto::Argon2idInto(kernel, {crypto::AsBytes(password), salt}, params, memory, out);
  if (!status) state.SkipWithError(status.error().message().c_str());
  benchmark::DoNotOptimize(out.data());
}

// On the fastest kernel in an arena mapped for each run (fresh pages), as a process that derives
// once pays it.
void BM_Argon2id_256MiB_8passes_fresh_arena(benchmark::State& state) {
  for (auto _ : state) {
    // Made inside the loop on purpose: mapping the arena and touching its pages for the first time
    // count in every iteration. The lease is declared after the pool and is therefore destroyed
    // before it.
    crypto::ArenaPool pool(1, crypto::kLargestArgon2RunBytes);
    crypto::ArenaPool::Lease arena = pool.Acquire(crypto::kLargestArgon2RunBytes);
    walletArgon2(state, crypto::BestArgon2Kernel(), arena.memory());
  }
}
void BM_Argon2id_256MiB_8passes_direct(benchmark::State& state) { directArgon2(state, 8, 262144, 64, 1); }

// On each kernel in one arena faulted in once and shared by all of them, so that they differ only
// in the kernel.
void BM_Argon2idInto_256MiB_8passes(benchmark::State& state, crypto::Argon2Kernel kernel) {
  // Checked before the static arena below, so that a kernel this processor lacks does not cause
  // the arena to be set up.
  if (!crypto::Argon2KernelSupported(kernel)) {
    state.SkipWithError("kernel not supported on this processor");
    return;
  }
  static crypto::ArenaPool pool(1, crypto::kLargestArgon2RunBytes);
  // The static initialiser runs Prefault once, at the first call that gets this far; the comma
  // expression then yields true.
  static const bool faulted = (pool.Prefault(), true);
  benchmark::DoNotOptimize(faulted);
  // Leased outside the timed loop, so all iterations reuse the same pages. The lease ends with the
  // function, which frees the pool's single arena for the next kernel.
  crypto::ArenaPool::Lease arena = pool.Acquire(crypto::kLargestArgon2RunBytes);
  for (auto _ : state) walletArgon2(state, kernel, arena.memory());
}

void BM_UserIdentity(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::DeriveUserIdentity(kSecret, kPassphrase, 1, 1));
}
void BM_Argon2id_64MiB_1pass_twice_direct(benchmark::State& state) { directArgon2(state, 1, 65536, 64, 2); }

void BM_Pepper(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::DerivePepper(kSecret, kPassphrase));
}
void BM_Argon2id_64MiB_4passes_direct(benchmark::State& state) { directArgon2(state, 4, 65536, 32, 1); }

void BM_PurposeProof(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cli::deriveProofCLI(kSecret, kPassphrase, "base"));
}
// The 32 bytes asked for are exactly one SHA-256 output, so PBKDF2 computes one block of 600000
// rounds. An output of 33 bytes would need a second block and double the time.
void BM_PBKDF2_SHA256_600000_direct(benchmark::State& state) {
  const std::string password = kSecret + kPassphrase;
  const std::string salt = "orv42-base-v2";
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 600000,
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_MnemonicFromEntropy9(benchmark::State& state) {
  const std::vector<std::uint8_t> proof(32, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(core::DeriveMnemonicFromEntropy(proof, 9));
}

// The reported time is the sum of four derivations, two for user 1 and two for device 1000.
void BM_ProofIdentityParts(benchmark::State& state) {
  const std::vector<std::uint8_t> proof(32, 0x42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::DeriveUserNameFromProof(proof, 1));
    benchmark::DoNotOptimize(core::DeriveUserFingerprintFromProof(proof, 1));
    benchmark::DoNotOptimize(core::DeriveDeviceNameFromProof(proof, 1000));
    benchmark::DoNotOptimize(core::DeriveDeviceFingerprintFromProof(proof, 1000));
  }
}

void BM_Dilithium5PublicKey(benchmark::State& state) {
  const std::vector<std::uint8_t> proof(32, 0x42);
  // The key material is stretched before the loop, so only the public key computation is timed.
  // HKDF allows 255 blocks of the digest's 32 bytes; 4864 bytes take 152.
  auto sk = crypto::HKDF(crypto::Digest::Sha3_256, proof, crypto::AsBytes("salt"), crypto::AsBytes("0001000"), 4864).value();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::dilithium5::PublicKeyFromPrivateKey(sk));
}

void BM_ServerKeysFromProof(benchmark::State& state) {
  const std::vector<std::uint8_t> proof(32, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(core::deriveServerKeysFromProof(proof, "server", 1000));
}

// The memory-hard runs use four threads: measure wall-clock time.
BENCHMARK(BM_WalletMnemonic27)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Argon2id_256MiB_8passes_direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Argon2id_256MiB_8passes_fresh_arena)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The second argument only names the run in the report; the third is passed on as `kernel`.
BENCHMARK_CAPTURE(BM_Argon2idInto_256MiB_8passes, libargon2, crypto::Argon2Kernel::Libargon2)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Argon2idInto_256MiB_8passes, sse2, crypto::Argon2Kernel::Sse2)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Argon2idInto_256MiB_8passes, avx2, crypto::Argon2Kernel::Avx2)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UserIdentity)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Argon2id_64MiB_1pass_twice_direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Pepper)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Argon2id_64MiB_4passes_direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// PBKDF2 is one sequential chain on the calling thread, so CPU time serves here and wall-clock
// time is not asked for.
BENCHMARK(BM_PurposeProof)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PBKDF2_SHA256_600000_direct)->Unit(benchmark::kMillisecond)->Iterations(5);
// With no fixed iteration count from here on, the library repeats these short runs until it has
// enough time to average over.
BENCHMARK(BM_MnemonicFromEntropy9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProofIdentityParts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dilithium5PublicKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerKeysFromProof)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN because the word lists must be loaded before any
// benchmark runs; if they cannot be, the program ends with 1 and measures nothing.
int main(int argc, char** argv) {
  orv42::wordlists::InitializeWordlists();
  if (!orv42::core::EnsureWordlistLoaded()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
