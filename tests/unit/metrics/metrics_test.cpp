// The metrics as the exposition shows them after the router, a responder, a work queue and the scrape
// hooks counted: every series is read back from the text a scrape gets (one registry per process, so
// each case compares before and after).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/web/transport/router.h"
#include "internal/orv42/web/transport/work_queue.h"

namespace orv42::metrics {
namespace {

// The value of one series ("name{labels}" exactly as written), or -1 when the text has none.
double Series(const std::string& series) {
  const std::string text = Exposition();
  const std::string line = "\n" + series + " ";
  const std::size_t at = text.find(line);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + line.size()));
}

std::string Requests(const std::string& route, const std::string& statusClass) {
  return "orv42_http_requests_total{route=\"" + route + "\",status_class=\"" + statusClass + "\"}";
}

web::Request Get(std::string path) {
  web::Request request;
  request.method = "GET";
  request.path = path;
  request.target = std::move(path);
  return request;
}

TEST(MetricsTest, RequestsCountUnderTheirRulesPatternAndStatusClass) {
  web::Router router;
  router.Handle("/m/exact", web::Handler([](const web::Request&) { return web::Response{}; }));
  router.Handle("/m/tree/", web::Handler([](const web::Request&) { return web::PlainTextReply(404, "none"); }));
  // A handler that drops its responder: the client gets a 500, counted as such.
  router.Handle("/m/dropped", web::AsyncHandler([](const web::Request&, web::Responder) {}));
  struct Case {
    std::string path;
    std::string series;
  };
  const Case cases[] = {
      {"/m/exact", Requests("/m/exact", "2xx")},
      {"/m/tree/a1b2c3d4e5f6a7b8", Requests("/m/tree/", "4xx")},  // never the request's own path
      {"/m/dropped", Requests("/m/dropped", "5xx")},
      {"/m//exact", Requests("other", "3xx")},  // redirected to the clean path
  };
  for (const Case& c : cases) {
    const double before = std::max(0.0, Series(c.series));
    router.Serve(Get(c.path));
    EXPECT_EQ(Series(c.series), before + 1) << c.path;
  }
  EXPECT_EQ(Exposition().find("a1b2c3d4e5f6a7b8"), std::string::npos);
  const std::string latency = "orv42_http_request_duration_seconds_count{route=\"/m/exact\"}";
  const double observed = Series(latency);
  router.Serve(Get("/m/exact"));
  EXPECT_EQ(Series(latency), observed + 1);
}

TEST(MetricsTest, QueueCountsAdmittedRefusedWaitingAndTheWait) {
  const std::string admitted = "orv42_queue_tasks_admitted_total{queue=\"store\"}";
  const std::string refused = "orv42_queue_tasks_refused_total{queue=\"store\"}";
  const std::string waiting = "orv42_queue_tasks_waiting{queue=\"store\"}";
  const std::string waits = "orv42_queue_wait_seconds_count{queue=\"store\"}";
  const double admittedBefore = std::max(0.0, Series(admitted));
  const double refusedBefore = std::max(0.0, Series(refused));
  const double waitsBefore = std::max(0.0, Series(waits));

  std::mutex lock;
  std::condition_variable changed;
  bool running = false, release = false;
  {
    web::WorkQueue queue(1, 1);
    queue.SetMetrics(ForQueue(Queue::Store));
    // The one worker holds the first task; the second waits; the third finds the queue full.
    ASSERT_TRUE(queue.TryPost([&] {
      std::unique_lock held(lock);
      running = true;
      changed.notify_all();
      changed.wait(held, [&] { return release; });
    }));
    {
      std::unique_lock held(lock);
      ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(30), [&] { return running; })) << "the worker never ran";
    }
    ASSERT_TRUE(queue.TryPost([] {}));
    EXPECT_FALSE(queue.TryPost([] {}));
    EXPECT_EQ(Series(admitted), admittedBefore + 2);
    EXPECT_EQ(Series(refused), refusedBefore + 1);
    EXPECT_EQ(Series(waiting), 1);
    {
      std::lock_guard held(lock);
      release = true;
    }
    changed.notify_all();
    // Both tasks leave the queue for the worker: two waits observed, nothing waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Series(waits) < waitsBefore + 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the waiting task never started";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(Series(waits), waitsBefore + 2);
  EXPECT_EQ(Series(waiting), 0);
}

TEST(MetricsTest, ScrapeHooksSetTheirGaugesOnlyWhileTheyLive) {
  int pending = 3;
  {
    ScrapeHook hook([&] { SetPendingLogins(pending); });
    EXPECT_EQ(Series("orv42_logins_pending"), 3);
    pending = 5;
    EXPECT_EQ(Series("orv42_logins_pending"), 5);
  }
  pending = 9;
  EXPECT_EQ(Series("orv42_logins_pending"), 5);  // the hook is gone: its owner may be too
}

TEST(MetricsTest, ProcessFiguresComeFromProc) {
  EXPECT_GT(Series("orv42_process_resident_memory_bytes"), 1 << 20);
  const double open = Series("orv42_process_open_fds");
  EXPECT_GE(open, 3);
  EXPECT_GE(Series("orv42_process_max_fds"), open);
}

}  // namespace
}  // namespace orv42::metrics
