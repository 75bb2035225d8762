// Test helper: loads the process word lists once before any engine test runs, as the program does
// during initialisation.
#include <gtest/gtest.h>

#include "internal/orv42/core/wordlist.h"
#include "pkg/shared/wordlists/store.h"

namespace {

class WordlistsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    orv42::wordlists::InitializeWordlists();
    ASSERT_TRUE(orv42::core::EnsureWordlistLoaded());
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WordlistsEnvironment);

}  // namespace
