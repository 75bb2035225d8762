// Invariant checks for the fuzz targets: a broken invariant prints what was expected and aborts, so
// libFuzzer keeps the input as a crash and the corpus replay test fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orv42::fuzz {

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %.*s\n", file, line, condition, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace orv42::fuzz

// FUZZ_CHECK(condition, detail): detail is anything a std::string_view takes, evaluated only on failure.
#define FUZZ_CHECK(condition, detail)                                                \
  do {                                                                               \
    if (!(condition)) ::orv42::fuzz::CheckFailed(#condition, __FILE__, __LINE__, (detail)); \
  } while (false)
