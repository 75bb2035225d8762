// Tests of the interrupt handler against a running display, and of SIGHUP's reload actions (also run
// in the thread sanitizer build).
#include "internal/orv42/cli/interrupt.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/orv42/settings/settings.h"
#include "internal/orv42/terminal/display.h"
#include "internal/orv42/terminal/terminal.h"
#include "tests/unit/common/wait_until.h"

namespace orv42::cli {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The handler ends the process, so each case runs in a forked child whose standard output goes to
// a file that the test reads afterwards. Forking directly (not re-running the test program) keeps
// the file name; the test itself starts no thread before the fork.
class InterruptDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    char path[] = "/tmp/orv42-interrupt-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    m_path = path;
  }
  void TearDown() override { ::unlink(m_path.c_str()); }

  // In the child: standard output to the file, standard input a pipe nobody writes to.
  void redirect() const {
    int out = ::open(m_path.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    ::dup2(fds[0], STDIN_FILENO);
  }

  std::string m_path;
};

TEST_F(InterruptDeathTest, InterruptDuringTheDisplayCleansUpOnceAndStopsTheDisplay) {
  for (bool colour : {false, true}) {
    EXPECT_EXIT(
        {
          redirect();
          terminal::InitWith(colour, "xterm");
          settings::StoreMasterSecret("master-secret-in-memory");
          // A fast countdown keeps the display's tasks writing while the handler runs.
          std::thread display([] {
            terminal::DisplayMnemonicInteractive("alpha bravo charlie delta echo foxtrot",
                                                 support::GenerationMode::Orv42, terminal::DisplayTiming{5000ms, 1ms});
          });
          // A display that never starts ends the child with another status than the handler's.
          if (!orv42::testing::WaitUntil([] { return terminal::displayActive.load(); }, "the display to start")) {
            std::fputs("timed out waiting for the display to start\n", stderr);
            std::_Exit(2);
          }
          std::this_thread::sleep_for(20ms);
          handleInterrupt();
        },
        ::testing::ExitedWithCode(1), ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));

    const std::string out = readFile(m_path);
    const std::size_t interrupt = out.find("^C\n");
    ASSERT_NE(interrupt, std::string::npos) << out;
    const std::string after = out.substr(interrupt);
    EXPECT_EQ(count(out, "✅ Screen cleared - memory zeroed\n"), 1u) << out;
    EXPECT_EQ(after.find("alpha"), std::string::npos) << "no word after the interrupt";
    EXPECT_EQ(after.find("Auto-exit in"), std::string::npos) << "the countdown stopped writing";
    EXPECT_EQ(count(out, "Batch 2/2"), 0u);
    EXPECT_TRUE(after.find("⚠️  Interrupted - memory zeroed\n") < after.find("⚠️  Terminal restored\n"));
    if (colour) {
      EXPECT_NE(after.find("\033[?1049l"), std::string::npos) << "the alternate screen is left";
    }
  }
}

TEST_F(InterruptDeathTest, SignalsReachTheHandler) {
  for (int signal : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          redirect();
          terminal::InitWith(false, nullptr);
          SetupSignalHandler();
          settings::StoreMasterSecret("master-secret-in-memory");
          ::kill(::getpid(), signal);
          // The handler ends the process at once; a child still here after a minute (a bound, not a
          // pause: a passing child never gets there) ends with another status.
          std::this_thread::sleep_for(60s);
          std::fputs("the signal handler did not end the process\n", stderr);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(1), ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));
    EXPECT_EQ(readFile(m_path), "\r^C\n\r\n⚠️  Interrupted - memory zeroed\n⚠️  Terminal restored\n") << signal;
  }
}

// The web service's SIGHUP: every one runs the reload actions in order and the process goes on; a
// later SIGTERM still ends it through the handler. Without reload handling SIGHUP keeps its default.
TEST_F(InterruptDeathTest, HangupRunsTheReloadActionsAndTheProcessGoesOn) {
  EXPECT_EXIT(
      {
        redirect();
        terminal::InitWith(false, nullptr);
        SetupSignalHandler(true);
        static std::atomic<int> runs{0};
        AtReload([] { terminal::WriteRaw("first " + std::to_string(runs.load()) + "\n"); });
        AtReload([] {
          terminal::WriteRaw("second\n");
          ++runs;
        });
        for (int sent = 1; sent <= 2; ++sent) {
          // One at a time: two pending SIGHUPs would count as one.
          ::kill(::getpid(), SIGHUP);
          if (!orv42::testing::WaitUntil([sent] { return runs.load() == sent; }, "the reload actions")) std::_Exit(2);
        }
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(60s);  // a bound: the handler ends the process before
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));
  EXPECT_EQ(
      readFile(m_path),
      "first 0\nsecond\nfirst 1\nsecond\n\r^C\n\r\n⚠️  Interrupted - memory zeroed\n⚠️  Terminal restored\n");

  EXPECT_EXIT(
      {
        redirect();
        ::signal(SIGHUP, SIG_DFL);  // as a shell starts it, even under a runner that ignores SIGHUP
        SetupSignalHandler();
        AtReload([] { std::_Exit(4); });
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(60s);
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace orv42::cli
