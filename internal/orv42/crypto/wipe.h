// Overwriting secrets in memory before it is released.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orv42::crypto {

// Overwrites the bytes with zeros in a way the compiler cannot optimise away.
void Wipe(std::span<std::uint8_t> bytes);
void Wipe(std::span<char> bytes);

// Zeros the whole capacity-visible content, then empties the container.
void WipeString(std::string& s);
void WipeBytes(std::vector<std::uint8_t>& v);

}  // namespace orv42::crypto
