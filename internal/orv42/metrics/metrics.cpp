// The process's registry, the metric families (every name and help text is in Families below) and
// the text exposition.
#include "internal/orv42/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace orv42::metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Request latencies: from a millisecond to the longest poll (30 s) and beyond.
const Histogram::BucketBoundaries kRequestBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                  0.5,   1,      2.5,   5,    10,    30,   60};
// Callbacks: at most their 10 s time limit.
const Histogram::BucketBoundaries kCallbackBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Waits in a queue: an Argon2id run takes about a second, so a wait is some multiple of that.
const Histogram::BucketBoundaries kQueueBuckets{0.0001, 0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// File saves (write, fsync, rename, directory fsync) and store round trips.
const Histogram::BucketBoundaries kSaveBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};
// Upper bounds in seconds, which the library needs in ascending order. In the exposition the
// buckets are cumulative: a call of 3 ms counts in the 0.005 bucket and in all larger ones, and
// one of 4 s only in the +Inf bucket the library adds.
const Histogram::BucketBoundaries kStoreBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

// The registry and every family of the process.
struct Families {
  // Must stay the first member: members are initialised in declaration order, and each Register
  // below needs a finished registry. The registry owns the families, so the references beside it
  // stay valid as long as it does.
  prometheus::Registry registry;

  // Labelled per route and status class; the children are made by the RouteCounters constructor,
  // not here, so the family is empty until a route is first asked for.
  Family<Counter>& requests = BuildCounter()
                                  .Name("orv42_http_requests_total")
                                  .Help("HTTP requests answered, by route pattern and status class")
                                  .Register(registry);
  // A histogram's bucket bounds are given where a child is added, not where the family is
  // registered; for this family that is the RouteCounters constructor, with kRequestBuckets.
  Family<Histogram>& requestDuration = BuildHistogram()
                                           .Name("orv42_http_request_duration_seconds")
                                           .Help("Time from routing a request to its answer, by route pattern")
                                           .Register(registry);
  Family<Gauge>& connectionsOpen =
      BuildGauge().Name("orv42_http_connections_open").Help("HTTP connections open now").Register(registry);
  Family<Counter>& connectionsAccepted = BuildCounter()
                                             .Name("orv42_http_connections_accepted_total")
                                             .Help("HTTP connections accepted")
                                             .Register(registry);
  Family<Counter>& connectionsRefused =
      BuildCounter()
          .Name("orv42_http_connections_refused_total")
          .Help("HTTP connections refused: no descriptor left to accept, or a body over the shared budget")
          .Register(registry);
  Family<Counter>& connectionsEvicted = BuildCounter()
                                            .Name("orv42_http_connections_evicted_total")
                                            .Help("HTTP connections closed to make room for a new client")
                                            .Register(registry);
  Family<Gauge>& pollsWaiting =
      BuildGauge().Name("orv42_http_polls_waiting").Help("Requests waiting in a long poll now").Register(registry);
  Family<Counter>& refusals = BuildCounter()
                                  .Name("orv42_refusals_total")
                                  .Help("Requests refused by a per-client quota, the rate limit, a capacity or the Host check")
                                  .Register(registry);
  Family<Gauge>& loginsPending =
      BuildGauge().Name("orv42_logins_pending").Help("Logins waiting for their approval").Register(registry);
  Family<Counter>& loginsEnded =
      BuildCounter().Name("orv42_logins_ended_total").Help("Logins ended, by how they ended").Register(registry);
  Family<Gauge>& setupsPending =
      BuildGauge().Name("orv42_setups_pending").Help("Server set-ups waiting for their registration").Register(registry);
  Family<Counter>& callbacks =
      BuildCounter().Name("orv42_callbacks_total").Help("Callbacks to login servers, by outcome").Register(registry);
  Family<Histogram>& callbackDuration = BuildHistogram()
                                            .Name("orv42_callback_duration_seconds")
                                            .Help("Time a callback to a login server took")
                                            .Register(registry);
  Family<Counter>& queueAdmitted = BuildCounter()
                                       .Name("orv42_queue_tasks_admitted_total")
                                       .Help("Tasks admitted to a work queue")
                                       .Register(registry);
  Family<Counter>& queueRefused = BuildCounter()
                                      .Name("orv42_queue_tasks_refused_total")
                                      .Help("Tasks refused because the work queue was full (answered 503)")
                                      .Register(registry);
  // Moved in both directions by QueueCounters: Admitted raises it and Started lowers it, so it is
  // right only while the two stay paired.
  Family<Gauge>& queueWaiting =
      BuildGauge().Name("orv42_queue_tasks_waiting").Help("Tasks waiting in a work queue now").Register(registry);
  Family<Histogram>& queueWait = BuildHistogram()
                                     .Name("orv42_queue_wait_seconds")
                                     .Help("Time a task waited in a work queue before a worker took it")
                                     .Register(registry);
  Family<Counter>& saves =
      BuildCounter().Name("orv42_file_saves_total").Help("Saves of the service's files").Register(registry);
  Family<Counter>& saveFailures = BuildCounter()
                                      .Name("orv42_file_save_failures_total")
                                      .Help("Saves of the service's files that failed")
                                      .Register(registry);
  Family<Histogram>& saveDuration = BuildHistogram()
                                        .Name("orv42_file_save_duration_seconds")
                                        .Help("Time a save took (write, sync, rename)")
                                        .Register(registry);
  Family<Counter>& storeCalls = BuildCounter()
                                    .Name("orv42_store_calls_total")
                                    .Help("Calls to the shared store, by outcome")
                                    .Register(registry);
  Family<Histogram>& storeDuration = BuildHistogram()
                                         .Name("orv42_store_call_duration_seconds")
                                         .Help("Time a call to the shared store took, connection wait included")
                                         .Register(registry);
  // Gets no child here, nor do the pending logins and set-ups: setLazy adds it at the first
  // SetStoreUp, so a process that never reports a store state exposes no value for it.
  Family<Gauge>& storeUp =
      BuildGauge().Name("orv42_store_up").Help("Whether the last call reached the shared store (1) or not (0)").Register(registry);
  Family<Gauge>& residentMemory = BuildGauge()
                                      .Name("orv42_process_resident_memory_bytes")
                                      .Help("Resident memory of the process")
                                      .Register(registry);
  Family<Gauge>& openDescriptors =
      BuildGauge().Name("orv42_process_open_fds").Help("Open file descriptors of the process").Register(registry);
  Family<Gauge>& maxDescriptors =
      BuildGauge().Name("orv42_process_max_fds").Help("Limit of open file descriptors of the process").Register(registry);

  // The children used on every call, made once.
  Gauge& open = connectionsOpen.Add({});
  Counter& accepted = connectionsAccepted.Add({});
  // Indexed by the numeric value of ConnectionRefusal, so the entries must keep the order of that
  // enum; a new enumerator needs a new entry and a larger array.
  std::array<Counter*, 2> refusedConnection{&connectionsRefused.Add({{"reason", "descriptors"}}),
                                            &connectionsRefused.Add({{"reason", "body_budget"}})};
  // Index 0 is the idle connection and 1 the one cut out of a long poll, as ConnectionEvicted
  // picks them.
  std::array<Counter*, 2> evicted{&connectionsEvicted.Add({{"state", "idle"}}),
                                  &connectionsEvicted.Add({{"state", "waiting"}})};
  Gauge& waiting = pollsWaiting.Add({});
  // In the order of Refusal: Quota is 0, RateLimit 1, Cap 2, Host 3. Reordering either side alone
  // would count refusals under the wrong kind without any compile error.
  std::array<Counter*, 4> refused{&refusals.Add({{"kind", "quota"}}), &refusals.Add({{"kind", "rate_limit"}}),
                                  &refusals.Add({{"kind", "cap"}}), &refusals.Add({{"kind", "host"}})};
  // In the order of LoginEnd, which LoginEnded casts to the index. Making all the children here
  // also means that each outcome is exposed as 0 before it first happens.
  std::array<Counter*, 5> ended{&loginsEnded.Add({{"outcome", "approved"}}), &loginsEnded.Add({{"outcome", "verified"}}),
                                &loginsEnded.Add({{"outcome", "cancelled"}}), &loginsEnded.Add({{"outcome", "expired"}}),
                                &loginsEnded.Add({{"outcome", "callback_failed"}})};
  // In the order of CallbackOutcome.
  std::array<Counter*, 3> callbackOutcomes{&callbacks.Add({{"outcome", "delivered"}}),
                                           &callbacks.Add({{"outcome", "failed"}}),
                                           &callbacks.Add({{"outcome", "overloaded"}})};
  Histogram& callbackTime = callbackDuration.Add({}, kCallbackBuckets);
  // Index 0 is success and 1 failure, matching the choice in StoreCall.
  std::array<Counter*, 2> storeOutcomes{&storeCalls.Add({{"outcome", "ok"}}), &storeCalls.Add({{"outcome", "error"}})};
  Histogram& storeTime = storeDuration.Add({}, kStoreBuckets);
  // The three process gauges hold 0 until Exposition sets them; nothing else updates them.
  Gauge& resident = residentMemory.Add({});
  Gauge& fds = openDescriptors.Add({});
  Gauge& maxFds = maxDescriptors.Add({});

  // The three children of one saved file, which share the same file label.
  struct SaveChildren {
    Counter* count;
    Counter* failures;
    Histogram* duration;
  };
  // Used by the initialiser of savesByFile, so the three save families must be declared, and
  // thereby initialised, before that member.
  SaveChildren save(std::string_view file) {
    const prometheus::Labels labels{{"file", std::string(file)}};
    return {&saves.Add(labels), &saveFailures.Add(labels), &saveDuration.Add(labels, kSaveBuckets)};
  }
  // In the order of SaveFile: Tokens, then ApprovalKeys.
  std::array<SaveChildren, 2> savesByFile{save("tokens"), save("approval_keys")};

  // Gauges read at scrape time, made at their first reading: a process that does not hold the
  // value (pending logins kept in a shared store) does not claim 0.
  std::mutex lazyLock;
  // Null until the first reading; read and written only under lazyLock.
  Gauge* loginsPendingNow = nullptr;
  Gauge* setupsPendingNow = nullptr;
  Gauge* storeUpNow = nullptr;
  // The child is taken by reference to the pointer so that the one added at the first call is
  // remembered for later ones. This uses a lock apart from hookLock because scrape hooks call the
  // setters while Exposition holds hookLock; sharing that mutex would deadlock.
  void setLazy(Family<Gauge>& family, Gauge*& child, double value) {
    std::lock_guard lock(lazyLock);
    if (child == nullptr) child = &family.Add({});
    child->Set(value);
  }

  // Guards the map of routes only; counting through a RouteCounters already obtained does not take
  // it.
  std::mutex routeLock;
  // The values sit behind pointers and are never erased, so a reference handed out by ForRoute
  // survives later insertions. The transparent std::less<> lets a string_view be looked up without
  // building a string first.
  std::map<std::string, std::unique_ptr<RouteCounters>, std::less<>> routes;

  // Guards nextHook and hooks, and is held through the whole run of the hooks in a scrape.
  std::mutex hookLock;
  std::uint64_t nextHook = 0;
  std::map<std::uint64_t, std::function<void()>> hooks;
};

// The first call builds the registry and all families; the language makes that initialisation
// happen once even when threads race for it. It reads the bucket lists above, which are themselves
// initialised at start-up, so it must not be called from the static initialiser of another source
// file.
Families& families() {
  // Never destroyed: counting calls may come from threads still running while the process exits.
  static Families* const all = new Families();
  return *all;
}

// These texts become the values of the queue label, so changing one starts a new time series for
// that queue.
std::string_view queueName(Queue queue) {
  switch (queue) {
    case Queue::MemoryHard: return "memory_hard";
    case Queue::Files: return "files";
    case Queue::Store: return "store";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new queue is left out.
  return "other";
}

// Resident bytes from /proc/self/statm (its second field counts pages); 0 when unreadable.
double residentBytes() {
  // The "e" asks for close-on-exec, so a program started meanwhile does not inherit the
  // descriptor.
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  // The total size comes first in the file and is read only to get to the resident count. With
  // 25600 resident pages of 4096 bytes the result is 104857600.
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Entries of /proc/self/fd, less the one this count opens.
double openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // opendir holds a descriptor of its own, which shows up in the listing: with 0, 1 and 2 open the
  // loop counts 4 entries, and 3 is returned. The check keeps an empty listing from giving -1.
  return count > 0 ? count - 1 : 0;
}

// Reports the soft limit, the one at which opening a descriptor fails, not the hard limit it may
// be raised to. 0 stands for a failed reading.
double descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

namespace {

// Off only in a build made to measure what counting costs (the CMake option ORV42_METRICS_COUNTING):
// then every counting call returns at once and requests are not timed.
#ifdef ORV42_METRICS_COUNTING_OFF
constexpr bool kCounting = false;
#else
// A compile-time constant, so the test at the head of each counting call costs nothing at run
// time.
constexpr bool kCounting = true;
#endif

}  // namespace

// Lets callers in other files skip the work of timing when the numbers would be dropped anyway.
bool Counting() { return kCounting; }

// Does all the label lookups of a route once and keeps plain pointers, which stay valid because
// the registry is never destroyed. Adding labels that exist already gives the existing child, so
// two objects for one route would count into the same numbers.
RouteCounters::RouteCounters(std::string_view route) {
  Families& f = families();
  static constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  // Position i holds class i + 1, the order Observe relies on.
  for (std::size_t i = 0; i < 5; ++i) {
    m_byClass[i] = &f.requests.Add({{"route", std::string(route)}, {"status_class", kClasses[i]}});
  }
  m_duration = &f.requestDuration.Add({{"route", std::string(route)}}, kRequestBuckets);
}

// Takes no lock of this file and changes only the metrics behind the pointers, so threads may
// share one object.
void RouteCounters::Observe(int status, double seconds) const {
  if (!kCounting) return;
  // Keeps the index within 0 to 4: 200 gives 1 ("2xx"), 404 gives 3 ("4xx"), and a status outside
  // 100 to 599, such as 0, is counted as "5xx" instead of reaching past the array.
  const int index = status < 100 ? 4 : status >= 600 ? 4 : status / 100 - 1;
  m_byClass[index]->Increment();
  m_duration->Observe(seconds);
}

// Lookup and insertion happen under one lock, so two threads asking for a new pattern get the same
// object. Each call costs the lock and a map search; a caller on a hot path should keep the
// reference. Every distinct pattern is kept for good, so pass rule patterns, never request paths.
const RouteCounters& ForRoute(std::string_view pattern) {
  Families& f = families();
  std::lock_guard lock(f.routeLock);
  auto it = f.routes.find(pattern);
  if (it == f.routes.end()) it = f.routes.emplace(std::string(pattern), std::make_unique<RouteCounters>(pattern)).first;
  return *it->second;
}

const RouteCounters& OtherRequests() {
  // The static keeps the reference, so the lock in ForRoute is taken only at the first call. A
  // rule whose pattern were "other" would share these counters.
  static const RouteCounters& other = ForRoute("other");
  return other;
}

void Refused(Refusal kind) {
  if (!kCounting) return;
  families().refused[static_cast<std::size_t>(kind)]->Increment();
}

void LoginEnded(LoginEnd how) {
  if (!kCounting) return;
  families().ended[static_cast<std::size_t>(how)]->Increment();
}

void CallbackEnded(CallbackOutcome outcome, double seconds) {
  if (!kCounting) return;
  Families& f = families();
  f.callbackOutcomes[static_cast<std::size_t>(outcome)]->Increment();
  // An overloaded callback was never sent, so its time would pull the latency histogram towards
  // zero.
  if (outcome != CallbackOutcome::Overloaded) f.callbackTime.Observe(seconds);
}

// Raises both the running total and the number open now; each call needs one ConnectionClosed
// later, or the gauge drifts upwards.
void ConnectionOpened() {
  if (!kCounting) return;
  Families& f = families();
  f.accepted.Increment();
  f.open.Increment();
}

void ConnectionClosed() {
  if (!kCounting) return;
  families().open.Decrement();
}

// Touches neither the accepted total nor the open gauge; those move only through ConnectionOpened
// and ConnectionClosed.
void ConnectionRefused(ConnectionRefusal why) {
  if (!kCounting) return;
  families().refusedConnection[static_cast<std::size_t>(why)]->Increment();
}

void ConnectionEvicted(bool wasIdle) {
  if (!kCounting) return;
  families().evicted[wasIdle ? 0 : 1]->Increment();
}

// The gauge adds a negative delta as a subtraction, so the caller must balance each +1 with a -1
// on every way out of the wait.
void PollsWaiting(int delta) {
  if (!kCounting) return;
  families().waiting.Increment(delta);
}

// The four children share one queue label, so their series can be set side by side for a queue.
QueueCounters::QueueCounters(Queue queue) {
  Families& f = families();
  const prometheus::Labels labels{{"queue", std::string(queueName(queue))}};
  m_admitted = &f.queueAdmitted.Add(labels);
  m_refused = &f.queueRefused.Add(labels);
  m_queued = &f.queueWaiting.Add(labels);
  m_wait = &f.queueWait.Add(labels, kQueueBuckets);
}

// Counts the task and puts it among the waiting. Each admitted task needs exactly one Started, as
// nothing else lowers the gauge.
void QueueCounters::Admitted() const {
  if (!kCounting) return;
  m_admitted->Increment();
  m_queued->Increment();
}

// A refused task never entered the queue, so the waiting gauge is left alone and no Started may
// follow.
void QueueCounters::Refused() const {
  if (!kCounting) return;
  m_refused->Increment();
}

// Ends the wait, not the task: the time a worker then spends is not measured here.
void QueueCounters::Started(double waitedSeconds) const {
  if (!kCounting) return;
  m_queued->Decrement();
  m_wait->Observe(waitedSeconds);
}

const QueueCounters& ForQueue(Queue queue) {
  // The entries must follow the order of Queue, which is the index below. They hold only pointers,
  // so being copied into the array does no harm.
  static const std::array<QueueCounters, 3> queues{QueueCounters(Queue::MemoryHard), QueueCounters(Queue::Files),
                                                   QueueCounters(Queue::Store)};
  return queues[static_cast<std::size_t>(queue)];
}

void Saved(SaveFile file, bool ok, double seconds) {
  if (!kCounting) return;
  const Families::SaveChildren& c = families().savesByFile[static_cast<std::size_t>(file)];
  // Counts failed saves too: after ten saves of which two failed, the total is 10 and the failures
  // 2, so the share of failures is their quotient. The duration likewise covers both.
  c.count->Increment();
  if (!ok) c.failures->Increment();
  c.duration->Observe(seconds);
}

void StoreCall(bool ok, double seconds) {
  if (!kCounting) return;
  Families& f = families();
  // The outcome splits the count but not the time: failed calls go into the same histogram as
  // successful ones.
  f.storeOutcomes[ok ? 0 : 1]->Increment();
  f.storeTime.Observe(seconds);
}

// Overwrites the gauge rather than adding to it. Like the two setters after it, it does not look
// at kCounting, so these gauges work in a build with counting off as well.
void SetPendingLogins(std::int64_t count) {
  Families& f = families();
  f.setLazy(f.loginsPending, f.loginsPendingNow, static_cast<double>(count));
}

void SetPendingSetups(std::int64_t count) {
  Families& f = families();
  f.setLazy(f.setupsPending, f.setupsPendingNow, static_cast<double>(count));
}

void SetStoreUp(bool up) {
  Families& f = families();
  f.setLazy(f.storeUp, f.storeUpNow, up ? 1 : 0);
}

// From the moment the constructor returns, a scrape on any thread may run the function, so
// whatever it reads must be ready by then.
ScrapeHook::ScrapeHook(std::function<void()> read) {
  Families& f = families();
  std::lock_guard lock(f.hookLock);
  // Numbers start at 1 and are not reused, so a destructor can erase no hook but its own.
  m_id = ++f.nextHook;
  f.hooks.emplace(m_id, std::move(read));
}

// Waits for a scrape that is running the hooks; once it returns, the function is not called again.
// The owner should destroy the hook before the data the function reads.
ScrapeHook::~ScrapeHook() {
  Families& f = families();
  std::lock_guard lock(f.hookLock);
  f.hooks.erase(m_id);
}

std::string Exposition() {
  Families& f = families();
  {
    // Held while the hooks run, so that none is removed (and its owner destroyed) meanwhile.
    std::lock_guard lock(f.hookLock);
    // Runs in order of registration, as the ids grow. The mutex is not recursive, so a function
    // here must not create or destroy a ScrapeHook or call Exposition; a slow one delays those
    // that do.
    for (const auto& [id, read] : f.hooks) read();
  }
  f.resident.Set(residentBytes());
  f.fds.Set(openDescriptorCount());
  f.maxFds.Set(descriptorLimit());
  // Collected last, so that the text holds the values the hooks and the readings above have just
  // set.
  return prometheus::TextSerializer().Serialize(f.registry.Collect());
}

}  // namespace orv42::metrics
