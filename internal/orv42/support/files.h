// Small file-system helpers shared by the modules that write under the working directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/orv42/support/error.h"

namespace orv42::support {

// "op path: strerror(err)", with the NotFound kind for ENOENT and Io otherwise.
Error SystemError(std::string_view op, std::string_view path, int err);

// Like mkdir -p: creates the directory and missing parents with the mode; existing ones keep theirs.
// Fails when the path exists but is not a directory.
Status MakeDirectories(const std::string& path, mode_t mode);

}  // namespace orv42::support
