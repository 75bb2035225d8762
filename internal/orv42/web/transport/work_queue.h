// A worker pool for request work that must not run on the I/O threads: a fixed number of threads
// and a bounded queue in arrival order. When the queue is full new work is refused at once instead
// of piling up; the web frame answers such a request with 503. Work that strangers can send (a
// request without the access token) may hold at most half of the waiting places, so they cannot
// crowd the operator out. The service has two: one for memory-hard derivations and one for file
// I/O (saves, and the page reads of development mode), so that a save never waits behind an
// Argon2id run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/orv42/metrics/metrics.h"

namespace orv42::web {

class WorkQueue {
 public:
  // threads workers; at most capacity tasks wait beyond those running.
  WorkQueue(std::size_t threads, std::size_t capacity);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the task, or returns false when the queue is full or stopped, or when the task is not
  // privileged and such tasks already hold half of the waiting places.
  bool TryPost(std::function<void()> task, bool privileged = true);
  // Queues the follow-up of work already admitted (a callback's answer that must change the store),
  // beyond the capacity: such work is bounded by what was admitted before it. False only once the
  // queue is stopped.
  bool Post(std::function<void()> task);
  // Finishes the running tasks, drops the waiting ones and joins the threads.
  void Stop();
  // Counts admitted and refused tasks, those waiting, and how long each waited, under these
  // counters (set before the first TryPost).
  void SetMetrics(const metrics::QueueCounters& counters) { m_metrics = &counters; }

  std::size_t threads() const { return m_threads.size(); }
  std::size_t capacity() const { return m_capacity; }

  struct Size {
    std::size_t threads;
    std::size_t capacity;
  };
  // One worker per memory-hard run the process admits at once (each worker runs at most one) and a
  // fixed number of waiting places.
  static constexpr std::size_t kWaitingPlaces = 64;
  static Size ForAdmittedRuns(std::size_t runs);
  // The queue of file I/O: its threads mostly wait for a save of the token file, and changes that
  // wait together are written by one save (group commit), so it has threads enough for a batch.
  static constexpr Size kFileSaves{8, 64};
  // The queue of requests that call a shared store: each call is a round trip on one of the store
  // client's connections, so as many threads as connections, and room for a burst of requests.
  static constexpr Size kStoreCalls{8, 1024};

 private:
  void run();

  struct Task {
    std::function<void()> run;
    bool privileged;
    metrics::Stopwatch::time_point queuedAt;
  };

  const std::size_t m_capacity;
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<Task> m_tasks;
  std::size_t m_unprivileged = 0;  // waiting tasks that are not privileged
  bool m_stopped = false;
  std::vector<std::thread> m_threads;
  const metrics::QueueCounters* m_metrics = nullptr;
};

}  // namespace orv42::web
