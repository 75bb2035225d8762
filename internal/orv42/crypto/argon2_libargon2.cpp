// libargon2, the reference implementation, as one of the kernels: it computes in the caller's memory
// (lent through its allocation callbacks) and its error messages are the wording of every kernel.
#include <argon2.h>
#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "internal/orv42/crypto/argon2_run.h"

namespace orv42::crypto::argon2_internal {

support::Status Argon2Failure(int code) {
  return support::Fail(std::string("argon2id: ") + argon2_error_message(code));
}

namespace {

// libargon2's allocation callbacks take no user pointer, so the memory to lend is published to them
// through a thread-local: argon2_ctx calls both callbacks on the thread that called it.
struct LentMemory {
  std::uint8_t* data;
  std::size_t size;
  bool lent = false;
  bool returned = false;
};

thread_local LentMemory* t_lentMemory = nullptr;

int lendMemory(std::uint8_t** memory, std::size_t bytes) {
  LentMemory* lent = t_lentMemory;
  if (lent == nullptr || lent->lent || bytes > lent->size) {
    *memory = nullptr;
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  lent->lent = true;
  *memory = lent->data;
  return ARGON2_OK;
}

// libargon2 has already wiped the memory when it hands it back; it stays the caller's, so nothing is freed.
void takeMemoryBack(std::uint8_t* memory, std::size_t) {
  LentMemory* lent = t_lentMemory;
  if (lent != nullptr && memory == lent->data) lent->returned = true;
}

}  // namespace

support::Status RunLibargon2(const Argon2Inputs& in, const Argon2Params& params, std::span<std::uint8_t> memory,
                             std::span<std::uint8_t> out) {
  // libargon2 wants non-const pointers; without ARGON2_FLAG_CLEAR_PASSWORD/SECRET it only reads them.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = const_cast<std::uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = const_cast<std::uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = const_cast<std::uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = const_cast<std::uint8_t*>(in.associatedData.data());
  ctx.adlen = static_cast<std::uint32_t>(in.associatedData.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memoryKiB;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = lendMemory;
  ctx.free_cbk = takeMemoryBack;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  LentMemory lent{memory.data(), memory.size()};
  LentMemory* const outer = std::exchange(t_lentMemory, &lent);
  const int rc = argon2_ctx(&ctx, Argon2_id);
  t_lentMemory = outer;
  // libargon2 returns the memory (wiped) only on success; after a failure mid-run it is still dirty.
  if (lent.lent && !lent.returned) OPENSSL_cleanse(memory.data(), memory.size());
  if (rc != ARGON2_OK) return Argon2Failure(rc);
  return {};
}

}  // namespace orv42::crypto::argon2_internal
