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

// Writes the text to a new temporary file beside path (mode 0600), flushes it, renames it over path
// and flushes the directory dir: a crash leaves the old file or the new one, never a torn one. A
// symbolic link at path is itself replaced (its target is never written).
Status ReplaceFileAtomically(const std::string& dir, const std::string& path, std::string_view text);

// Removes the temporary files ReplaceFileAtomically left beside path when a process was killed while
// saving (the rename never happened, so nothing reads them). Only the owner of the directory calls it.
void RemoveStaleTemporaries(const std::string& path);

// The directory part of path ("." when it has none).
std::string DirectoryOf(const std::string& path);

// Opens path with flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC and returns the descriptor only when it
// is a regular file (a FIFO, device or directory: ErrorKind::NotRegular; a link: the open fails).
// The caller closes it.
Result<int> OpenRegularFile(const std::string& path, int flags);

// The whole content of a regular file, opened without following a symbolic link (NotFound when
// it does not exist).
Result<std::string> ReadFileNoFollow(const std::string& path);

}  // namespace orv42::support
