// Tests of the audit log: line form, file and directory permissions, recreation, failures and the
// limits on refusal lines.
#include "internal/orv42/audit/audit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/common/capture.h"
#include "tests/unit/common/wait_until.h"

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

const std::regex kLinePattern(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] (.*))");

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

static std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

static std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// What SIGHUP does after a rotation: the path is opened anew at once. When that fails, lines go on
// to the file opened before (said once in the process log) until the path can be opened again; a
// file that was deleted meanwhile is not written into.
TEST_F(AuditTest, ReopenStartsANewFileAndAFailedOneKeepsWritingToTheOldOne) {
  Logger logger(true);
  orv42::testing::CaptureFd err(2);
  logger.LogSystemEvent("A", "before", "INFO");
  fs::rename("log/orv42/audit.log", "log/orv42/audit.log.1");
  ASSERT_TRUE(ReopenFile());
  EXPECT_EQ(modeOf("log/orv42/audit.log"), 0600u);
  EXPECT_EQ(fileContent(), "");
  logger.LogSystemEvent("B", "after", "INFO");
  EXPECT_NE(readAll("log/orv42/audit.log.1").find("A: before - INFO\n"), std::string::npos);
  EXPECT_NE(fileContent().find("B: after - INFO\n"), std::string::npos);
  EXPECT_EQ(fileContent().find("A: before"), std::string::npos);

  // The directory moved away and a file in its place: the path cannot be opened.
  fs::rename("log/orv42", "log/moved");
  std::ofstream("log/orv42") << "not a directory";
  EXPECT_FALSE(ReopenFile());
  logger.LogSystemEvent("C", "kept", "INFO");
  logger.LogSystemEvent("D", "kept too", "INFO");
  const std::string moved = readAll("log/moved/audit.log");
  EXPECT_NE(moved.find("] C: kept - INFO\n["), std::string::npos) << moved;
  EXPECT_NE(moved.find("] D: kept too - INFO\n"), std::string::npos) << moved;

  // The path works again: the next line starts a new file there.
  fs::remove("log/orv42");
  logger.LogSystemEvent("E", "back", "INFO");
  EXPECT_NE(fileContent().find("E: back - INFO\n"), std::string::npos);
  EXPECT_EQ(readAll("log/moved/audit.log").find("E: back"), std::string::npos);

  // The open file deleted and the path blocked: nothing is written into the deleted file in silence.
  fs::remove_all("log/orv42");
  std::ofstream("log/orv42") << "not a directory";
  logger.LogSystemEvent("F", "lost", "INFO");
  const std::string out = err.Finish();
  const std::string kept = " - still writing to the file opened before\n";
  // Once for the failed reopen; the lines after it (C, D) say nothing more.
  EXPECT_EQ(occurrences(out, kept), 1u) << out;
  EXPECT_NE(out.find("⚠️  Could not reopen the audit log ./log/orv42/audit.log: failed to create log directory: "),
            std::string::npos)
      << out;
  EXPECT_EQ(occurrences(out, "Failed to write audit log: "), 1u) << out;
  EXPECT_NE(out.find("] F: lost - INFO\nFailed to write audit log: failed to create log directory: "),
            std::string::npos)
      << out;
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
  // The clock stands still, so all of them fall within the repeat window however slow the machine.
  Logger logger(true, [] { return std::chrono::steady_clock::time_point{}; });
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

using std::chrono::milliseconds;
using std::chrono::seconds;

// A logger on a clock that only the test moves.
struct ManualClockLogger {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  Logger logger{true, [this] { return now; }};
};

// The audit file's lines without their timestamps; fails the test on a line of another form.
std::vector<std::string> fileLines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_match(line, m, kLinePattern)) << line;
    lines.push_back(m[2]);
  }
  return lines;
}

// One call in a scripted run: the clock moves on by `after`, then the line is logged.
struct Call {
  enum Kind { kRefusal, kSystem, kApi, kClose } kind;
  std::string type, message, source;  // for kRefusal and kSystem
  milliseconds after{0};
  int status = 0;  // for kApi, which logs GET /verify/x from 10.0.0.9
};

Call Refusal(std::string type, std::string message, std::string source, milliseconds after = milliseconds{0}) {
  return {Call::kRefusal, std::move(type), std::move(message), std::move(source), after};
}
Call System(std::string type, milliseconds after = milliseconds{0}) {
  return {Call::kSystem, std::move(type), "approved", "127.0.0.1", after};
}
Call Api(int status, milliseconds after = milliseconds{0}) { return {Call::kApi, "", "", "", after, status}; }
Call CloseLog() { return {Call::kClose, "", "", ""}; }

TEST_F(AuditTest, RefusalsFoldOnlyWhenTheWholeLineRepeatsWithinTenSeconds) {
  const std::string longSource(2000, 's');
  const std::string cutSource = std::string(1024, 's') + "…[cut 976 bytes]";
  const struct {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> want;
  } cases[] = {
      {"identical lines are folded",
       {Refusal("V", "GET /verify/x", "10.0.0.9"), Refusal("V", "GET /verify/x", "10.0.0.9"),
        Refusal("V", "GET /verify/x", "10.0.0.9"), System("S")},
       {"V: GET /verify/x - 10.0.0.9", "V: GET /verify/x - 10.0.0.9 … repeated 2 times", "S: approved - 127.0.0.1"}},
      {"a different source breaks the fold",
       {Refusal("V", "m", "a"), Refusal("V", "m", "a"), Refusal("V", "m", "b"), Refusal("V", "m", "a"), System("S")},
       {"V: m - a", "V: m - a … repeated 1 times", "V: m - b", "V: m - a", "S: approved - 127.0.0.1"}},
      {"a different type or message breaks the fold",
       {Refusal("V", "m", "a"), Refusal("W", "m", "a"), Refusal("W", "n", "a"), Refusal("W", "n", "a")},
       {"V: m - a", "W: m - a", "W: n - a"}},
      // The window runs from the line written, not from the last repeat.
      {"ten seconds after the written line it is written again, its count first",
       {Refusal("V", "m", "a"), Refusal("V", "m", "a", seconds{5}), Refusal("V", "m", "a", milliseconds{4999}),
        Refusal("V", "m", "a", milliseconds{1}), Refusal("V", "m", "a", seconds{9}), System("S")},
       {"V: m - a", "V: m - a … repeated 2 times", "V: m - a", "V: m - a … repeated 1 times",
        "S: approved - 127.0.0.1"}},
      {"a system line in between breaks the fold",
       {Refusal("V", "m", "a"), Refusal("V", "m", "a"), System("S"), Refusal("V", "m", "a"), Refusal("V", "m", "a"),
        System("T")},
       {"V: m - a", "V: m - a … repeated 1 times", "S: approved - 127.0.0.1", "V: m - a", "V: m - a … repeated 1 times",
        "T: approved - 127.0.0.1"}},
      {"401 and 403 API lines fold, other statuses are written and break the fold",
       {Api(401), Api(401), Api(401), Api(200), Api(403), Api(403), Api(401), Api(404), Api(404)},
       {"API: GET /verify/x from 10.0.0.9 - Status: 401",
        "API: GET /verify/x from 10.0.0.9 - Status: 401 … repeated 2 times",
        "API: GET /verify/x from 10.0.0.9 - Status: 200", "API: GET /verify/x from 10.0.0.9 - Status: 403",
        "API: GET /verify/x from 10.0.0.9 - Status: 403 … repeated 1 times",
        "API: GET /verify/x from 10.0.0.9 - Status: 401", "API: GET /verify/x from 10.0.0.9 - Status: 404",
        "API: GET /verify/x from 10.0.0.9 - Status: 404"}},
      {"a source at the length limit keeps its count",
       {Refusal("V", "m", longSource), Refusal("V", "m", longSource), System("S")},
       {"V: m - " + cutSource, "V: m - " + cutSource + " … repeated 1 times", "S: approved - 127.0.0.1"}},
      {"closing writes the count held back",
       {Refusal("V", "m", "a"), Refusal("V", "m", "a"), CloseLog()},
       {"V: m - a", "V: m - a … repeated 1 times"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("log");
    ManualClockLogger m;
    orv42::testing::CaptureFd err(2);
    for (const Call& call : c.calls) {
      m.now += call.after;
      switch (call.kind) {
        case Call::kRefusal:
          m.logger.LogRefusal(call.type, call.message, call.source);
          break;
        case Call::kSystem:
          m.logger.LogSystemEvent(call.type, call.message, call.source);
          break;
        case Call::kApi:
          m.logger.LogAPIEvent("/verify/x", "GET", "10.0.0.9", call.status);
          break;
        case Call::kClose:
          EXPECT_TRUE(m.logger.Close());
          break;
      }
    }
    const std::string stderrText = err.Finish();
    EXPECT_EQ(stderrText, fileContent());
    EXPECT_EQ(fileLines(fileContent()), c.want);
  }
}

std::string junkRefusal(int i) { return "GET /verify/junk" + std::to_string(i); }
std::string junkLine(int i) { return "VERIFY_REFUSED: " + junkRefusal(i) + " - 10.0.0.9"; }
std::string suppressedLine(int n) {
  return "AUDIT: … " + std::to_string(n) + " refusals suppressed - over 1000 refusal lines in a minute";
}

// The count of what was dropped comes with the first line after the minute, whichever kind it is;
// then the next minute admits a thousand lines again.
TEST_F(AuditTest, RefusalsBeyondAThousandAMinuteAreDroppedAndCountedOnce) {
  enum class Trigger { kRefusal, kSystem };
  for (const Trigger trigger : {Trigger::kRefusal, Trigger::kSystem}) {
    SCOPED_TRACE(trigger == Trigger::kRefusal ? "turned by a refusal" : "turned by a system line");
    fs::remove_all("log");
    ManualClockLogger m;
    const auto start = m.now;
    orv42::testing::CaptureFd err(2);
    for (int i = 0; i < 1200; ++i) {
      m.logger.LogRefusal("VERIFY_REFUSED", junkRefusal(i), "10.0.0.9");
      m.now += milliseconds{49};
    }
    m.now = start + milliseconds{59999};
    m.logger.LogRefusal("VERIFY_REFUSED", junkRefusal(1200), "10.0.0.9");  // still this minute: dropped
    m.logger.LogSystemEvent("SETUP", "inside the minute", "x");
    m.now = start + seconds{60};
    if (trigger == Trigger::kRefusal) {
      m.logger.LogRefusal("VERIFY_REFUSED", junkRefusal(5000), "10.0.0.9");
    } else {
      m.logger.LogSystemEvent("SETUP", "after the minute", "x");
    }
    // The new minute: a thousand lines in all, the trigger among them when it was a refusal.
    const int fresh = trigger == Trigger::kRefusal ? 999 : 1000;
    for (int i = 0; i < fresh; ++i) m.logger.LogRefusal("VERIFY_REFUSED", junkRefusal(6000 + i), "10.0.0.9");
    // Identical refusals beyond the cap are dropped each: none is held to be written as a count.
    for (int i = 0; i < 3; ++i) m.logger.LogRefusal("VERIFY_REFUSED", junkRefusal(9000), "10.0.0.9");
    m.now += seconds{60};
    m.logger.LogSystemEvent("END", "e", "x");
    const std::string stderrText = err.Finish();
    EXPECT_EQ(stderrText, fileContent());

    std::vector<std::string> want;
    for (int i = 0; i < 1000; ++i) want.push_back(junkLine(i));
    want.push_back("SETUP: inside the minute - x");
    want.push_back(suppressedLine(201));
    want.push_back(trigger == Trigger::kRefusal ? junkLine(5000) : "SETUP: after the minute - x");
    for (int i = 0; i < fresh; ++i) want.push_back(junkLine(6000 + i));
    want.push_back(suppressedLine(3));
    want.push_back("END: e - x");
    const std::vector<std::string> got = fileLines(fileContent());
    ASSERT_EQ(got.size(), want.size());
    // Compared line by line so that a failure names the first line that differs, not 2,000 of them.
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i;
  }
}

TEST_F(AuditTest, AFoldedCountIsOneLineTowardTheCapWhenWrittenAndItsRefusalsWhenDropped) {
  const struct {
    const char* name;
    int distinctBefore;  // refusal lines written before the folded one
    std::vector<std::string> tail;
  } cases[] = {
      // The held line is the 999th, its count the 1000th; only the line after is dropped.
      {"count written", 998, {"V: held - a", "V: held - a … repeated 49 times", suppressedLine(1), "END: e - x"}},
      // The held line is the 1000th: its count and the line after are dropped, 49 + 1 refusals.
      {"count dropped", 999, {"V: held - a", suppressedLine(50), "END: e - x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("log");
    ManualClockLogger m;
    orv42::testing::CaptureFd err(2);
    for (int i = 0; i < c.distinctBefore; ++i) m.logger.LogRefusal("VERIFY_REFUSED", junkRefusal(i), "10.0.0.9");
    for (int i = 0; i < 50; ++i) m.logger.LogRefusal("V", "held", "a");
    m.logger.LogRefusal("V", "other", "a");
    m.now += seconds{60};
    m.logger.LogSystemEvent("END", "e", "x");
    err.Finish();
    const std::vector<std::string> got = fileLines(fileContent());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.distinctBefore) + c.tail.size());
    EXPECT_EQ(got[static_cast<std::size_t>(c.distinctBefore) - 1], junkLine(c.distinctBefore - 1));
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(c.tail.size()), got.end()), c.tail);
  }
}

TEST_F(AuditTest, SystemAndApprovedLinesAreNeverDroppedWhileRefusalsAreCapped) {
  ManualClockLogger m;
  orv42::testing::CaptureFd err(2);
  for (int i = 0; i < 1000; ++i) m.logger.LogRefusal("VERIFY_REFUSED", junkRefusal(i), "10.0.0.9");
  for (int i = 0; i < 50; ++i) {
    m.logger.LogRefusal("VERIFY_REFUSED", junkRefusal(1000 + i), "10.0.0.9");
    m.logger.LogAPIEvent("/verify/x", "GET", "10.0.0.9", 401);
    m.logger.LogSystemEvent("LOGIN_APPROVED", "request " + std::to_string(i), "127.0.0.1");
    m.logger.LogAPIEvent("/api/generate", "POST", "10.0.0.7", 200);
    m.now += milliseconds{100};
  }
  m.now += seconds{60};
  m.logger.LogSystemEvent("END", "e", "x");
  err.Finish();

  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) want.push_back(junkLine(i));
  for (int i = 0; i < 50; ++i) {
    want.push_back("LOGIN_APPROVED: request " + std::to_string(i) + " - 127.0.0.1");
    want.push_back("API: POST /api/generate from 10.0.0.7 - Status: 200");
  }
  want.push_back(suppressedLine(100));
  want.push_back("END: e - x");
  const std::vector<std::string> got = fileLines(fileContent());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i;
}

// One logger shared by reference between threads: every line whole, the cap exact, nothing lost.
TEST_F(AuditTest, ConcurrentCallersShareOneCap) {
  ManualClockLogger m;
  const Logger& shared = m.logger;
  orv42::testing::CaptureFd err(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 500; ++i) {
        shared.LogRefusal("VERIFY_REFUSED", junkRefusal(t * 1000 + i), "10.0.0.9");
        if (i % 50 == 0) shared.LogSystemEvent("LOGIN_APPROVED", "thread " + std::to_string(t), "127.0.0.1");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(shared.Close());
  const std::string stderrText = err.Finish();
  EXPECT_EQ(stderrText, fileContent());
  const std::vector<std::string> got = fileLines(fileContent());
  ASSERT_EQ(got.size(), 1000u + 40u + 1u);
  EXPECT_EQ(
      std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("VERIFY_REFUSED: "); }),
      1000);
  EXPECT_EQ(
      std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("LOGIN_APPROVED: "); }),
      40);
  EXPECT_EQ(got.back(), suppressedLine(1000));
}

}  // namespace
}  // namespace orv42::audit

namespace orv42::audit {
namespace {

// With the writer thread: a kept line is in the file when its call returns, lines from several
// threads come out whole and each thread's in its order, and Close leaves nothing queued.
TEST_F(AuditTest, WriterThreadKeepsOrderAndKeptLinesAreWrittenBeforeTheCallReturns) {
  Logger logger(true);
  orv42::testing::CaptureFd err(2);
  logger.StartWriter();
  logger.LogAPIEvent("/", "GET", "10.0.0.1", 200);
  logger.LogSystemEvent("LOGIN_APPROVED", "request 1", "127.0.0.1");
  // Both are on disk now: the kept line and the trailing one queued before it.
  EXPECT_EQ(fileLines(fileContent()),
            (std::vector<std::string>{"API: GET / from 10.0.0.1 - Status: 200", "LOGIN_APPROVED: request 1 - 127.0.0.1"}));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 300; ++i) {
        logger.LogAPIEvent("/api/t" + std::to_string(t), "POST", std::to_string(i), 200);
        if (i % 100 == 0) logger.LogSystemEvent("SERVER_REGISTERED", "thread " + std::to_string(t), std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(logger.Close());
  logger.LogSystemEvent("END", "after close", "x");  // written by its caller again
  const std::string stderrText = err.Finish();
  EXPECT_EQ(stderrText, fileContent());
  const std::vector<std::string> got = fileLines(fileContent());
  ASSERT_EQ(got.size(), 2u + 4u * 303u + 1u);
  std::vector<int> next(4, 0);
  for (std::size_t i = 2; i + 1 < got.size(); ++i) {
    std::smatch m;
    if (std::regex_match(got[i], m, std::regex(R"(API: POST /api/t(\d) from (\d+) - Status: 200)"))) {
      const int t = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), next[t]++) << got[i];
    } else {
      EXPECT_TRUE(got[i].starts_with("SERVER_REGISTERED: thread ")) << got[i];
    }
  }
  EXPECT_EQ(next, (std::vector<int>{300, 300, 300, 300}));
  EXPECT_EQ(got.back(), "END: after close - x");
}

// A writer that cannot write (standard error is a full pipe nobody reads) fills its queue: the
// callers are not held up, refusals beyond the queue are counted as suppressed and "API" lines as
// dropped, and both counts are written once the writer gets going again.
TEST_F(AuditTest, AFullWriterQueueNeverHoldsUpTrailingLinesAndCountsWhatItHadNoRoomFor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(2);
  ASSERT_EQ(::dup2(fds[1], 2), 2);
  // Fill the pipe so that the writer's next write to standard error blocks.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);

  ManualClockLogger m;
  m.logger.StartWriter(4);
  m.logger.LogAPIEvent("/first", "GET", "10.0.0.1", 200);
  // The writer takes the first line (it is in the file) and then blocks on standard error.
  ASSERT_TRUE(orv42::testing::WaitUntil([&] { return !fileContent().empty(); }, "the writer's first line in the file",
                                         seconds(30)));
  for (int i = 0; i < 4; ++i) m.logger.LogAPIEvent("/queued", "GET", std::to_string(i), 200);  // fills the queue
  for (int i = 0; i < 3; ++i) m.logger.LogRefusal("VERIFY_REFUSED", junkRefusal(i), "10.0.0.9");
  for (int i = 0; i < 2; ++i) m.logger.LogAPIEvent("/dropped", "GET", std::to_string(i), 200);

  // Drain standard error until the logger is closed, which waits for the writer.
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    char buf[4096];
    while (!closed) (void)::read(fds[0], buf, sizeof buf);
  });
  EXPECT_TRUE(m.logger.Close());
  closed = true;
  (void)::write(fds[1], "\n", 1);  // wakes the reader
  reader.join();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);

  EXPECT_EQ(fileLines(fileContent()), (std::vector<std::string>{
                                          "API: GET /first from 10.0.0.1 - Status: 200",
                                          "API: GET /queued from 0 - Status: 200",
                                          "API: GET /queued from 1 - Status: 200",
                                          "API: GET /queued from 2 - Status: 200",
                                          "API: GET /queued from 3 - Status: 200",
                                          "AUDIT: … 3 refusals suppressed - over 1000 refusal lines in a minute",
                                          "AUDIT: … 2 lines dropped - the audit writer fell behind",
                                      }));
}

}  // namespace
}  // namespace orv42::audit
