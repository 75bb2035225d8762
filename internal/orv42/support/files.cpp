// Small file-system helpers shared by the modules that write under the working directory.
#include "internal/orv42/support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orv42::support {

// Takes the error number as an argument, so a caller can save errno before cleanup calls change
// it. ENOENT alone becomes NotFound, which lets callers tell a missing file from other I/O
// failures.
Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

// Creates each prefix of the path in turn: "/srv/x" skips the empty prefix, then makes "/srv" and
// "/srv/x". The mode, reduced by the umask, applies only to directories created here; existing
// ones keep theirs.
Status MakeDirectories(const std::string& path, mode_t mode) {
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial == ".") continue;
    // EEXIST is accepted even if the name is not a directory; the stat after the loop settles that
    // for the full path.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(SystemError("mkdir", partial, errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SystemError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SystemError("mkdir", path, ENOTDIR));
  return {};
}

namespace {

// Closes a descriptor when it goes out of scope.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may accept only part of the text; an interrupted call is repeated from the
// same offset.
Status writeAll(int fd, std::string_view text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("write", path, errno));
    // Treating zero progress as an error keeps the loop from spinning forever.
    if (n == 0) return std::unexpected(SystemError("write", path, EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status syncDirectory(const std::string& dir) {
  FD d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::unexpected(SystemError("open", dir, errno));
  if (::fsync(d.fd) != 0) return std::unexpected(SystemError("sync", dir, errno));
  return {};
}

}  // namespace

// Writes a temporary file beside the target, syncs it and renames it over the target, so readers
// see either the old or the new content. dir must be the directory holding path, since it is
// synced to make the rename durable. The resulting file has the temporary's mode, at most 0600,
// whatever the old one had.
Status ReplaceFileAtomically(const std::string& dir, const std::string& path, std::string_view text) {
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return std::unexpected(SystemError("getrandom", path, errno));
  }
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp-%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                random[4], random[5]);
  const std::string temp = path + suffix;
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  FD out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(SystemError("open", temp, errno));
  auto fail = [&temp](int err, std::string_view op) {
    ::unlink(temp.c_str());
    return std::unexpected(SystemError(op, temp, err));
  };
  if (Status w = writeAll(out.fd, text, temp); !w) {
    ::unlink(temp.c_str());
    return w;
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(out.fd) != 0) return fail(errno, "sync");
  // rename replaces whatever has the name, a symbolic link included, and never writes through it.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, "rename");
  // An error from here comes after the rename: the new content is already in place, but may not
  // survive a crash.
  return syncDirectory(dir);
}

// Best effort: failures are ignored. It must not run during a replacement of the same path, whose
// temporary would match too.
void RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const std::size_t slash = path.rfind('/');
  const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Twelve characters are the six random bytes in hex: for "d/state", "state.tmp-0a1b2c3d4e5f"
    // matches.
    if (name.starts_with(prefix) && name.size() == prefix.size() + 12) ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The caller owns the returned descriptor and must close it. O_NOFOLLOW rejects a symbolic link
// only as the last path component. flags must not include O_CREAT, as no mode is passed.
Result<int> OpenRegularFile(const std::string& path, int flags) {
  // Without O_NONBLOCK a FIFO planted at the name would block the open until a writer came.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  struct stat st {};
  // Checking the open descriptor rather than the path means the file tested is the one returned.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(SystemError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file", ErrorKind::NotRegular);
  }
  // Reads and writes of a regular file block as usual; the flag only mattered for the open.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadFileNoFollow(const std::string& path) {
  TRY_ASSIGN(const int fd, OpenRegularFile(path, O_RDONLY));
  // Takes over the descriptor, so every return below closes it.
  FD in{fd};
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace orv42::support
