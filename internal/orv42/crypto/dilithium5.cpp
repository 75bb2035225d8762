// CRYSTALS-Dilithium, parameter set Dilithium5 (round-3 version 3.1 sizes): the public key of a
// packed private key, computed as key generation computes it.
//
// All arithmetic is done on canonical representatives in [0, q) with 64-bit products, so the
// result is exact for any input bytes. The forward and inverse transforms follow the usual
// Dilithium number-theoretic transform (root of unity 1753, twiddles in bit-reversed order), which
// fixes the coefficient order in which the matrix A is defined.
#include "internal/orv42/crypto/dilithium5.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/orv42/crypto/wipe.h"

namespace orv42::crypto::dilithium5 {

namespace {

constexpr std::uint32_t kQ = 8380417;
constexpr std::size_t kN = 256;
constexpr std::size_t kK = 8;  // rows of A, polynomials in s2, t
constexpr std::size_t kL = 7;  // columns of A, polynomials in s1
constexpr std::uint32_t kEta = 2;
constexpr unsigned kD = 13;
constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kEtaPolyBytes = 96;
constexpr std::size_t kT0PolyBytes = 416;
constexpr std::size_t kT1PolyBytes = 320;
constexpr std::uint32_t kRootOfUnity = 1753;

static_assert(3 * kSeedBytes + (kK + kL) * kEtaPolyBytes + kK * kT0PolyBytes == kPrivateKeyBytes);
static_assert(kSeedBytes + kK * kT1PolyBytes == kPublicKeyBytes);

using Poly = std::array<std::uint32_t, kN>;

std::uint32_t mulmod(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * b) % kQ);
}
std::uint32_t addmod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = a + b;
  return r >= kQ ? r - kQ : r;
}
std::uint32_t submod(std::uint32_t a, std::uint32_t b) { return a >= b ? a - b : a + kQ - b; }

std::uint32_t powmod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t result = 1;
  while (exp > 0) {
    if (exp & 1) result = mulmod(result, base);
    base = mulmod(base, base);
    exp >>= 1;
  }
  return result;
}

unsigned bitReverse8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1u) << (7 - i);
  return r;
}

// zetas[k] = 1753^brv8(k) mod q, the twiddle factors in the order the transforms use them.
const std::array<std::uint32_t, kN>& zetas() {
  static const std::array<std::uint32_t, kN> table = [] {
    std::array<std::uint32_t, kN> z{};
    for (unsigned k = 0; k < kN; ++k) z[k] = powmod(kRootOfUnity, bitReverse8(k));
    return z;
  }();
  return table;
}

void ntt(Poly& a) {
  const auto& z = zetas();
  unsigned k = 0;
  for (std::size_t len = 128; len > 0; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = z[++k];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = mulmod(zeta, a[j + len]);
        a[j + len] = submod(a[j], t);
        a[j] = addmod(a[j], t);
      }
    }
  }
}

void inverseNtt(Poly& a) {
  const auto& z = zetas();
  unsigned k = kN;
  for (std::size_t len = 1; len < kN; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kQ - z[--k];  // the inverse butterflies use -zeta
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = a[j];
        a[j] = addmod(t, a[j + len]);
        a[j + len] = mulmod(zeta, submod(t, a[j + len]));
      }
    }
  }
  static const std::uint32_t nInverse = powmod(kN, kQ - 2);
  for (std::uint32_t& c : a) c = mulmod(c, nInverse);
}

// Coefficients of an eta = 2 polynomial: 3-bit little-endian fields v, coefficient eta - v.
Poly unpackEta(const std::uint8_t* bytes) {
  Poly p{};
  for (std::size_t i = 0; i < kN; ++i) {
    const std::size_t bit = 3 * i;
    const std::uint32_t twoBytes = bytes[bit / 8] | (bit / 8 + 1 < kEtaPolyBytes ? bytes[bit / 8 + 1] << 8 : 0);
    const std::uint32_t v = (twoBytes >> (bit % 8)) & 7u;
    p[i] = kEta >= v ? kEta - v : kQ - (v - kEta);
  }
  return p;
}

// A[i][j] in the transform domain: SHAKE128(rho || j || i) read 3 bytes at a time as 23-bit
// little-endian values, keeping those below q.
struct ShakeDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

support::Result<Poly> expandUniform(const std::uint8_t* rho, std::uint8_t i, std::uint8_t j) {
  std::uint8_t seed[kSeedBytes + 2];
  std::copy(rho, rho + kSeedBytes, seed);
  seed[kSeedBytes] = j;
  seed[kSeedBytes + 1] = i;
  // Five SHAKE128 blocks almost always hold 256 accepted values; read more when they do not.
  // The output of an extendable-output function is a prefix of any longer output.
  std::size_t length = 5 * 168;
  for (;;) {
    std::vector<std::uint8_t> stream(length);
    std::unique_ptr<EVP_MD_CTX, ShakeDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake128(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), seed, sizeof seed) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), stream.data(), stream.size()) != 1) {
      return support::Fail("shake128 failed");
    }
    Poly p{};
    std::size_t count = 0;
    for (std::size_t pos = 0; pos + 3 <= stream.size() && count < kN; pos += 3) {
      const std::uint32_t t = (stream[pos] | (stream[pos + 1] << 8) | (stream[pos + 2] << 16)) & 0x7FFFFFu;
      if (t < kQ) p[count++] = t;
    }
    if (count == kN) return p;
    length += 168;
  }
}

// High part of Power2Round for a canonical t in [0, q).
std::uint32_t power2RoundHigh(std::uint32_t t) { return (t + (1u << (kD - 1)) - 1) >> kD; }

void packT1(const Poly& t1, std::uint8_t* out) {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    const std::uint32_t* c = &t1[4 * i];
    out[5 * i + 0] = static_cast<std::uint8_t>(c[0]);
    out[5 * i + 1] = static_cast<std::uint8_t>((c[0] >> 8) | (c[1] << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((c[1] >> 6) | (c[2] << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((c[2] >> 4) | (c[3] << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(c[3] >> 2);
  }
}

}  // namespace

support::Result<PublicKey> PublicKeyFromPrivateKey(std::span<const std::uint8_t> privateKey) {
  if (privateKey.size() != kPrivateKeyBytes) {
    return support::Fail("invalid Dilithium5 private key length: " + std::to_string(privateKey.size()) +
                         " (want " + std::to_string(kPrivateKeyBytes) + ")");
  }
  const std::uint8_t* rho = privateKey.data();
  const std::uint8_t* s1Bytes = privateKey.data() + 3 * kSeedBytes;
  const std::uint8_t* s2Bytes = s1Bytes + kL * kEtaPolyBytes;

  std::array<Poly, kL> s1Hat;
  for (std::size_t j = 0; j < kL; ++j) {
    s1Hat[j] = unpackEta(s1Bytes + j * kEtaPolyBytes);
    ntt(s1Hat[j]);
  }

  PublicKey pk{};
  std::copy(rho, rho + kSeedBytes, pk.begin());
  for (std::size_t i = 0; i < kK; ++i) {
    Poly t{};
    for (std::size_t j = 0; j < kL; ++j) {
      TRY_ASSIGN(Poly a, expandUniform(rho, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j)));
      for (std::size_t c = 0; c < kN; ++c) t[c] = addmod(t[c], mulmod(a[c], s1Hat[j][c]));
    }
    inverseNtt(t);
    Poly s2 = unpackEta(s2Bytes + i * kEtaPolyBytes);
    for (std::size_t c = 0; c < kN; ++c) t[c] = power2RoundHigh(addmod(t[c], s2[c]));
    packT1(t, pk.data() + kSeedBytes + i * kT1PolyBytes);
    Wipe(std::span(reinterpret_cast<std::uint8_t*>(s2.data()), sizeof s2));
  }
  for (Poly& p : s1Hat) Wipe(std::span(reinterpret_cast<std::uint8_t*>(p.data()), sizeof p));
  return pk;
}

}  // namespace orv42::crypto::dilithium5
