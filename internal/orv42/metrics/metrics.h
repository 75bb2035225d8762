// The service's own numbers in the Prometheus text format: one registry per process, every metric
// family made once at its first use, and the counting calls the request path, the queues, the
// callback client, the shared store and the file saves make. Every counter and gauge is an atomic
// of the library; the label children a hot path uses (a route's, a queue's) are looked up once and
// kept, so that counting a request costs no map lookup and no lock of ours.
//
// Label values are always from fixed sets: a route by its rule's pattern, a queue, an outcome, a
// kind. Never a code, a user or an address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace orv42::metrics {

using Stopwatch = std::chrono::steady_clock;

// Seconds since start, as the histograms take them.
inline double SecondsSince(Stopwatch::time_point start) {
  return std::chrono::duration<double>(Stopwatch::now() - start).count();
}

// False only in a build made to measure what counting costs (CMake option ORV42_METRICS_COUNTING=OFF).
bool Counting();

// One route's request counters by status class (1xx to 5xx) and its latency histogram.
class RouteCounters {
 public:
  explicit RouteCounters(std::string_view route);
  void Observe(int status, double seconds) const;

 private:
  prometheus::Counter* m_byClass[5];
  prometheus::Histogram* m_duration;
};
// The counters of the route with this pattern; made at the first call for it and kept for the life
// of the process (the same pattern always gives the same counters).
const RouteCounters& ForRoute(std::string_view pattern);
// The counters of requests no route rule took (redirects to the clean path, unknown paths).
const RouteCounters& OtherRequests();

// Requests refused before their route's work: a client over its quota of pending things, over its
// request rate, a store at its capacity, a Host that does not name the service.
enum class Refusal { Quota, RateLimit, Cap, Host };
void Refused(Refusal kind);

// How a login ended.
enum class LoginEnd { Approved, Verified, Cancelled, Expired, CallbackFailed };
void LoginEnded(LoginEnd how);

// How a callback to a login server ended: answered 200, failed (another status, a transport
// error, the time limit), or not sent because too many were in flight.
enum class CallbackOutcome { Delivered, Failed, Overloaded };
void CallbackEnded(CallbackOutcome outcome, double seconds);

// Connections of the HTTP transport.
void ConnectionOpened();
void ConnectionClosed();
// A connection refused (no descriptor left to accept it, or its body did not fit the shared budget).
enum class ConnectionRefusal { Descriptors, BodyBudget };
void ConnectionRefused(ConnectionRefusal why);
// A connection closed to make room for a new client: an idle one, or one whose long poll was cut short.
void ConnectionEvicted(bool wasIdle);
// Requests waiting in a long poll: +1 when one starts waiting, -1 when it stops.
void PollsWaiting(int delta);

// The work queues: memory-hard derivations, file I/O, calls to the shared store.
enum class Queue { MemoryHard, Files, Store };
class QueueCounters {
 public:
  explicit QueueCounters(Queue queue);
  void Admitted() const;
  void Refused() const;
  // A task left the queue for a worker after waiting this long.
  void Started(double waitedSeconds) const;

 private:
  prometheus::Counter* m_admitted;
  prometheus::Counter* m_refused;
  prometheus::Gauge* m_queued;
  prometheus::Histogram* m_wait;
};
const QueueCounters& ForQueue(Queue queue);

// Saves of the files the service keeps: counted, failures counted, timed.
enum class SaveFile { Tokens, ApprovalKeys };
void Saved(SaveFile file, bool ok, double seconds);

// Calls to the shared store (one command or script, connection wait included).
void StoreCall(bool ok, double seconds);

// Measures one shared-store call from its construction; counts it as failed unless Succeeded() is
// called before it goes.
class StoreCallTimer {
 public:
  StoreCallTimer() : m_start(Stopwatch::now()) {}
  ~StoreCallTimer() { StoreCall(m_ok, SecondsSince(m_start)); }
  StoreCallTimer(const StoreCallTimer&) = delete;
  StoreCallTimer& operator=(const StoreCallTimer&) = delete;
  void Succeeded() { m_ok = true; }

 private:
  Stopwatch::time_point m_start;
  bool m_ok = false;
};

// Values read when the numbers are scraped rather than counted as they change.
void SetPendingLogins(std::int64_t count);
void SetPendingSetups(std::int64_t count);
void SetStoreUp(bool up);

// A function run at every scrape before the numbers are written (to set the gauges above), for as
// long as the hook lives.
class ScrapeHook {
 public:
  explicit ScrapeHook(std::function<void()> read);
  ~ScrapeHook();
  ScrapeHook(const ScrapeHook&) = delete;
  ScrapeHook& operator=(const ScrapeHook&) = delete;

 private:
  std::uint64_t m_id;
};

// Every metric of the process in the text exposition format (version 0.0.4), after the scrape hooks
// ran and the process's resident memory and open descriptors were read from /proc.
std::string Exposition();
// The Content-Type of that text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace orv42::metrics
