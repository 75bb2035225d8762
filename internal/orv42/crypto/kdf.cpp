// Hashes, extendable-output functions and key derivation over OpenSSL and our Argon2id.
#include "internal/orv42/crypto/kdf.h"

#include "internal/orv42/crypto/argon2.h"
#include "internal/orv42/crypto/argon2_arena.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace orv42::crypto {

namespace {

// Turns byte spans into digests, extendable output and derived keys. The fixed-size hashes share
// digestOf, which aborts on failure, while the other functions return a Result or Status that can
// carry an error. HKDF and PBKDF2 differ mainly in the parameter array they build; both hand it to
// runKdf, which looks the algorithm up by name and derives into a buffer that is wiped when freed.
// Argon2id does not go through runKdf: it leases memory from the process-wide arena pool and runs
// the chosen kernel in it.
const char* digestName(Digest d) {
  switch (d) {
    case Digest::Sha256: return "SHA256";
    case Digest::Sha512: return "SHA512";
    case Digest::Sha3_256: return "SHA3-256";
    case Digest::Sha3_512: return "SHA3-512";
  }
  // Reached only by a value outside the enumerators; it agrees with digestSize, which falls back
  // to 32 bytes.
  return "SHA256";
}

std::size_t digestSize(Digest d) {
  switch (d) {
    case Digest::Sha256:
    case Digest::Sha3_256: return 32;
    case Digest::Sha512:
    case Digest::Sha3_512: return 64;
  }
  return 32;
}

// Appends the oldest error in the thread's OpenSSL queue to the given text, then empties the queue
// so that a later failure does not report a stale entry. With an empty queue the text stands
// alone.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

template <std::size_t N>
std::array<std::uint8_t, N> digestOf(const EVP_MD* md, Bytes data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // The return type is a plain array with no place for an error, so a failed digest must not come
  // back as zeros.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

// One deleter for the three OpenSSL handle types used below; overload resolution picks the
// matching free function.
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Runs an OpenSSL KDF by name with the given parameters into outLen bytes.
support::Result<SecureBytes> runKdf(const char* name, OSSL_PARAM* params, std::size_t outLen) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) return support::Fail(opensslError(std::string("unavailable: ") + name));
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return support::Fail(opensslError("out of memory"));
  SecureBytes out(outLen);
  // On failure the buffer is dropped here, and its allocator wipes whatever was already written.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return support::Fail(opensslError(std::string(name) + " failed"));
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> Sha256(Bytes data) { return digestOf<32>(EVP_sha256(), data); }
std::array<std::uint8_t, 32> Sha3_256(Bytes data) { return digestOf<32>(EVP_sha3_256(), data); }

support::Result<SecureBytes> Shake256(Bytes data, std::size_t outLen) {
  SecureBytes out(outLen);
  if (outLen == 0) return out;
  std::unique_ptr<EVP_MD_CTX, KdfDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
    return support::Fail(opensslError("shake256 failed"));
  }
  return out;
}

support::Status CheckHKDFLength(Digest digest, std::size_t outLen) {
  // HKDF numbers its output blocks with a single byte starting at 1, so 255 blocks is the most it
  // can produce: 255 * 32 = 8160 bytes for SHA-256, 255 * 64 = 16320 for SHA-512.
  if (outLen > 255 * digestSize(digest)) {
    return support::Fail("hkdf: cannot read " + std::to_string(outLen) + " bytes, the limit is " +
                         std::to_string(255 * digestSize(digest)));
  }
  return {};
}

support::Result<SecureBytes> HKDF(Digest digest, Bytes ikm, Bytes salt, Bytes info, std::size_t outLen) {
  if (outLen == 0) return SecureBytes{};
  TRY(CheckHKDFLength(digest, outLen));
  // OpenSSL wants non-const pointers in its parameter array; it does not write through them.
  OSSL_PARAM params[5];
  // The five slots are digest, key, optional salt, info and the end marker. Another parameter
  // needs a larger array.
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName(digest)), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  return runKdf("HKDF", params, outLen);
}

support::Result<SecureBytes> PBKDF2(Digest digest, Bytes password, Bytes salt, std::uint32_t iterations,
                                    std::size_t outLen) {
  if (outLen == 0) return SecureBytes{};
  // Empty passwords and short salts are legal here; the lower bounds of SP 800-132 are not wanted.
  int pkcs5 = 1;
  // The parameter array keeps the address of this variable, not its value, and is told to read 64
  // bits, hence the widened copy, which must live until runKdf returns.
  std::uint64_t iter = iterations;
  OSSL_PARAM params[6];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName(digest)), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<std::uint8_t*>(password.data()),
                                           password.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  *p++ = OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter);
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5);
  *p = OSSL_PARAM_construct_end();
  return runKdf("PBKDF2", params, outLen);
}

support::Result<SecureBytes> Argon2id(Bytes password, Bytes salt, const Argon2Params& params) {
  // Sized before the run, because Argon2idInto writes its tag in place.
  SecureBytes out(params.outLen);
  // The working memory is a pooled arena, already faulted in; the run leaves it wiped.
  const std::size_t needed = Argon2MemoryBytes(params);
  ArenaPool::Lease arena = GlobalArenaPool().Acquire(needed);
  // A failed arena allocation shows up as a lease with less memory than asked for, so the size has
  // to be checked before the kernel uses it.
  if (arena.memory().size() < needed) return support::Fail("argon2id: Memory allocation error");
  TRY(Argon2idInto(BestArgon2Kernel(), Argon2Inputs{.password = password, .salt = salt}, params, arena.memory(), out));
  return out;
}

}  // namespace orv42::crypto
