// Test helper: a bounded wait for a condition that another thread makes true, which fails the test with
// a message naming what it waited for instead of hanging until the test runner's timeout.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace orv42::testing {

// Polls `done` every millisecond until it holds or `timeout` has passed on the steady clock. On timeout
// the running test fails with "timed out after N ms waiting for <what>" and false is returned, so that
// a caller can stop or go on to release what it started (threads to join, waits to end).
template <typename Predicate>
bool WaitUntil(Predicate&& done, std::string_view what,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "timed out after " << timeout.count() << " ms waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orv42::testing
