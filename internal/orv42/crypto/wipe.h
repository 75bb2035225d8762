// Overwriting secrets in memory before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv42::crypto {

// Overwrites n bytes at p with zeros in a way the compiler cannot optimise away.
void WipeMemory(void* p, std::size_t n) noexcept;

// Memory for secrets, left out of core dumps and locked in RAM where the process's limit allows
// (silently not locked otherwise), aligned for any type. Buffers of up to 64 KiB share a few large
// regions, so their number does not grow the process's memory map; larger ones get whole pages.
// SecureFree takes the byte count that was asked for and wipes before it releases. Throws
// std::bad_alloc when no memory is left.
void* SecureAllocate(std::size_t bytes);
void SecureFree(void* p, std::size_t bytes) noexcept;

// An allocator that zeroes memory before giving it back, for buffers holding keys and secrets.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(SecureAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { SecureFree(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that are wiped when released (also when the vector grows and moves).
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
// Text that is wiped when released, for request bodies and other buffers that may hold secrets.
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Compares two secrets (tokens, tags) in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept;

// Overwrites the bytes with zeros in a way the compiler cannot optimise away.
void Wipe(std::span<std::uint8_t> bytes);
void Wipe(std::span<char> bytes);

// Zeros the whole capacity-visible content, then empties the container.
void WipeString(std::string& s);
void WipeBytes(std::vector<std::uint8_t>& v);

// A text that may be secret (a master secret, a passphrase, a proof taken from a request): it is
// overwritten when it goes, and never copied.
struct SecretString {
  std::string value;
  SecretString() = default;
  explicit SecretString(std::string text) : value(std::move(text)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { WipeString(value); }
};

}  // namespace orv42::crypto
