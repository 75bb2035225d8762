// Test helpers: a scratch working directory for the duration of a test (the service writes under the
// working directory), and whole files read and written.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orv42::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/orv42-test-XXXXXX";
    m_dir = ::mkdtemp(tmpl);
    m_old = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
  }
  ~ScratchDir() {
    std::filesystem::current_path(m_old);
    std::filesystem::remove_all(m_dir);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return m_dir; }

 private:
  std::filesystem::path m_dir, m_old;
};

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the file's directories first.
inline void WriteWholeFile(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace orv42::testing
