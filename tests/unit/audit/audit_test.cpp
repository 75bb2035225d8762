// Tests of the audit log: line form, file and directory permissions, recreation and failures.
#include "internal/orv42/audit/audit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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

// The file stays open between lines; a rotation (rename, then a new line) starts a new file and the
// rotated one keeps what it had.
TEST_F(AuditTest, RotatedFileIsFollowedByANewOne) {
  Logger logger(true);
  orv42::testing::CaptureFd err(2);
  logger.LogSystemEvent("A", "before", "INFO");
  fs::rename("log/orv42/audit.log", "log/orv42/audit.log.1");
  logger.LogSystemEvent("B", "after", "INFO");
  logger.LogSystemEvent("C", "later", "INFO");
  err.Finish();
  std::ifstream rotated("log/orv42/audit.log.1");
  const std::string old((std::istreambuf_iterator<char>(rotated)), std::istreambuf_iterator<char>());
  EXPECT_NE(old.find("A: before - INFO"), std::string::npos);
  EXPECT_EQ(old.find("B: after"), std::string::npos);
  const std::string now = fileContent();
  EXPECT_EQ(now.find("A: before"), std::string::npos);
  EXPECT_NE(now.find("B: after - INFO\n"), std::string::npos);
  EXPECT_NE(now.find("C: later - INFO\n"), std::string::npos);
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

TEST(EscapeFieldTest, ControlCharactersAreEscapedAndLongTextIsCut) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"plain /api/x", 256, "plain /api/x"},
      {"a\r\nFORGED: line", 256, "a\\x0d\\x0aFORGED: line"},
      {"\x1b[2Jclear", 256, "\\x1b[2Jclear"},
      {std::string("nul\0x", 5), 256, "nul\\x00x"},
      {"del\x7f", 256, "del\\x7f"},
      {"ünïcode ✅", 256, "ünïcode ✅"},
      {std::string(300, 'm'), 256, std::string(256, 'm') + "…[cut 44 bytes]"},
      {"ab✅", 4, "ab…[cut 3 bytes]"},  // never half a character
  };
  for (const auto& [in, limit, want] : cases) EXPECT_EQ(EscapeField(in, limit), want) << in;
}

TEST_F(AuditTest, RequestTextCannotSplitOrFloodTheLog) {
  Logger logger(true);
  orv42::testing::CaptureFd err(2);
  logger.LogAPIEvent("/api/x\nFAKE] API: GET / from 1.2.3.4 - Status: 200", std::string(60000, 'M'), "10.0.0.7", 401);
  err.Finish();
  const std::string text = fileContent();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_LT(text.size(), 700u);
  EXPECT_NE(text.find("…[cut 59744 bytes]"), std::string::npos);
  EXPECT_NE(text.find("/api/x\\x0aFAKE]"), std::string::npos);
}

TEST_F(AuditTest, IdenticalRefusalsInARowBecomeOneLineAndACount) {
  Logger logger(true);
  orv42::testing::CaptureFd err(2);
  for (int i = 0; i < 500; ++i) logger.LogAPIEvent("/api/generate", "POST", "10.0.0.9", 401);
  logger.LogAPIEvent("/api/generate", "POST", "10.0.0.9", 200);
  for (int i = 0; i < 3; ++i) logger.LogAPIEvent("/api/generate", "POST", "10.0.0.9", 401);
  logger.LogSystemEvent("OTHER", "something else", "x");
  err.Finish();
  std::vector<std::string> lines;
  std::istringstream in(fileContent());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << fileContent();
  EXPECT_TRUE(lines[0].ends_with("API: POST /api/generate from 10.0.0.9 - Status: 401"));
  EXPECT_TRUE(lines[1].ends_with("API: POST /api/generate from 10.0.0.9 - Status: 401 … repeated 499 times"));
  EXPECT_TRUE(lines[2].ends_with("- Status: 200"));
  EXPECT_TRUE(lines[3].ends_with("- Status: 401"));
  EXPECT_TRUE(lines[4].ends_with("- Status: 401 … repeated 2 times"));
  EXPECT_TRUE(lines[5].ends_with("OTHER: something else - x"));
}

TEST_F(AuditTest, ALineThatDoesNotFitIsNotWrittenAtAll) {
  Logger logger(true);
  orv42::testing::CaptureFd err(2);
  logger.LogSystemEvent("FIRST", "fits", "x");
  const std::string before = fileContent();
  // A file size limit stands in for a full disk: the write is cut short.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = before.size() + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  logger.LogSystemEvent("SECOND", std::string(200, 's'), "x");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(fileContent(), before);  // no half line left behind
  logger.LogSystemEvent("THIRD", "fits again", "x");
  err.Finish();
  const std::string after = fileContent();
  ASSERT_TRUE(after.starts_with(before));
  EXPECT_TRUE(after.ends_with("] THIRD: fits again - x\n")) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
}

}  // namespace
}  // namespace orv42::audit
