// Small file-system helpers shared by the modules that write under the working directory.
#include "internal/orv42/support/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace orv42::support {

Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

Status MakeDirectories(const std::string& path, mode_t mode) {
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial == ".") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(SystemError("mkdir", partial, errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SystemError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SystemError("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace orv42::support
