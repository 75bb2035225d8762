// The codes of pending logins and set-ups: 32 random bytes as 64 lower-case hexadecimal characters,
// each a bearer credential for what it names.
#pragma once

#include <string>

#include "internal/orv42/support/error.h"

namespace orv42::web {

support::Result<std::string> generateAuthCode();

}  // namespace orv42::web
