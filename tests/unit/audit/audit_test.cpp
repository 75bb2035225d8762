// Tests of the audit log: line form, file and directory permissions, recreation and failures.
#include "internal/orv42/audit/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/unit/common/capture.h"

namespace orv42::audit {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory, since the log path is relative.
class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_old = fs::current_path();
    char tmpl[] = "/tmp/orv42-audit-XXXXXX";
    m_dir = ::mkdtemp(tmpl);
    fs::current_path(m_dir);
  }
  void TearDown() override {
    fs::current_path(m_old);
    ::chmod(m_dir.c_str(), 0700);
    fs::permissions(m_dir, fs::perms::owner_all);
    fs::remove_all(m_dir);
  }
  static std::string fileContent() {
    std::ifstream in("log/orv42/audit.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned modeOf(const char* path) {
    struct stat st {};
    EXPECT_EQ(::stat(path, &st), 0) << path;
    return st.st_mode & 0777;
  }

  fs::path m_old;
  std::string m_dir;
};

const std::regex kLinePattern(
    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] (.*))");

TEST_F(AuditTest, EventGoesToStandardErrorAndToTheFile) {
  Logger logger(true);
  orv42::testing::CaptureFd err(2);
  logger.LogSystemEvent("SERVER_SETUP_INIT", "Setup code issued", "127.0.0.1");
  logger.LogAPIEvent("/api/identity", "POST", "10.0.0.7", 200);
  const std::string stderrText = err.Finish();
  EXPECT_EQ(stderrText, fileContent());

  std::istringstream lines(stderrText);
  std::string line;
  std::smatch m;
  ASSERT_TRUE(std::getline(lines, line));
  ASSERT_TRUE(std::regex_match(line, m, kLinePattern)) << line;
  EXPECT_EQ(m[2], "SERVER_SETUP_INIT: Setup code issued - 127.0.0.1");
  ASSERT_TRUE(std::getline(lines, line));
  ASSERT_TRUE(std::regex_match(line, m, kLinePattern)) << line;
  EXPECT_EQ(m[2], "API: POST /api/identity from 10.0.0.7 - Status: 200");
  EXPECT_FALSE(std::getline(lines, line));

  EXPECT_EQ(modeOf("log"), 0700u);
  EXPECT_EQ(modeOf("log/orv42"), 0700u);
  EXPECT_EQ(modeOf("log/orv42/audit.log"), 0600u);
}

TEST_F(AuditTest, RemovedDirectoryIsCreatedAgainAndExistingModesAreKept) {
  Logger logger(true);
  {
    orv42::testing::CaptureFd err(2);
    logger.LogSystemEvent("A", "first", "INFO");
    fs::remove_all("log/orv42");
    logger.LogSystemEvent("B", "second", "INFO");
    err.Finish();
  }
  EXPECT_EQ(modeOf("log/orv42"), 0700u);
  EXPECT_EQ(modeOf("log/orv42/audit.log"), 0600u);
  EXPECT_NE(fileContent().find("B: second - INFO"), std::string::npos);
  EXPECT_EQ(fileContent().find("A: first"), std::string::npos);

  ::chmod("log/orv42/audit.log", 0640);
  orv42::testing::CaptureFd err(2);
  logger.LogSystemEvent("C", "third", "INFO");
  err.Finish();
  EXPECT_EQ(modeOf("log/orv42/audit.log"), 0640u);
}

TEST_F(AuditTest, UnwritableDirectoryStillLogsToStandardErrorAndReportsTheCause) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  ::chmod(".", 0500);
  Logger logger(true);
  orv42::testing::CaptureFd err(2);
  logger.LogSystemEvent("BOOTSTRAP_ERROR", "no token", "127.0.0.1");
  const std::string out = err.Finish();
  EXPECT_NE(out.find("BOOTSTRAP_ERROR: no token - 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(out.find("Failed to write audit log: failed to create log directory: "), std::string::npos);
}

TEST_F(AuditTest, FileInTheWayOfTheDirectoryIsReported) {
  // Works for root too: a plain file where the directory should be.
  fs::create_directory("log");
  std::ofstream("log/orv42") << "not a directory";
  Logger logger(true);
  orv42::testing::CaptureFd err(2);
  logger.LogSystemEvent("X", "y", "z");
  const std::string out = err.Finish();
  EXPECT_NE(out.find("] X: y - z\nFailed to write audit log: failed to create log directory: "), std::string::npos)
      << out;
}

TEST_F(AuditTest, DisabledLoggerWritesNothing) {
  Logger logger(false);
  orv42::testing::CaptureFd err(2);
  logger.LogSystemEvent("X", "y", "z");
  logger.LogAPIEvent("/", "GET", "1.2.3.4", 200);
  EXPECT_EQ(err.Finish(), "");
  EXPECT_FALSE(fs::exists("log"));
  EXPECT_TRUE(logger.Close());
}

}  // namespace
}  // namespace orv42::audit
