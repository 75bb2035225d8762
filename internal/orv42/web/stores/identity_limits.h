// The numbers an identity may carry: user indexes and device IDs, as registration accepts them and as
// identity files must hold them.
#pragma once

#include <cstdint>

namespace orv42::web {

inline constexpr std::int64_t kUserIndexMin = 1;
inline constexpr std::int64_t kUserIndexMax = 999;
inline constexpr std::int64_t kDeviceIDMin = 1000;
inline constexpr std::int64_t kDeviceIDMax = 9999999;

}  // namespace orv42::web
