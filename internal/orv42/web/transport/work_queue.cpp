// The worker pool for request work kept off the I/O threads, with a bounded queue.
#include "internal/orv42/web/transport/work_queue.h"

#include <algorithm>

namespace orv42::web {

// Runs posted tasks on worker threads that start in the constructor and share one deque under
// m_lock. TryPost() and Post() append a task and wake one worker; run() takes the oldest, releases
// the lock and calls it. m_unprivileged must move with the deque: up on an unprivileged push, down
// when that task is taken, zero when Stop() empties the queue.
WorkQueue::WorkQueue(std::size_t threads, std::size_t capacity) : m_capacity(capacity) {
  threads = std::max<std::size_t>(threads, 1);
  m_threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() { Stop(); }

bool WorkQueue::TryPost(std::function<void()> task, bool privileged) {
  {
    std::lock_guard lock(m_lock);
    // Running tasks have left m_tasks and take no place. The half is rounded up: capacity 5 gives
    // unprivileged work (5 + 1) / 2 = 3 places, and capacity 1 still gives it one.
    const bool full = m_stopped || m_tasks.size() >= m_capacity || (!privileged && m_unprivileged >= (m_capacity + 1) / 2);
    if (full) {
      if (m_metrics != nullptr) m_metrics->Refused();
      return false;
    }
    m_tasks.push_back({std::move(task), privileged, m_metrics != nullptr ? metrics::Stopwatch::now() : metrics::Stopwatch::time_point{}});
    if (!privileged) ++m_unprivileged;
    if (m_metrics != nullptr) m_metrics->Admitted();
  }
  m_ready.notify_one();
  return true;
}

bool WorkQueue::Post(std::function<void()> task) {
  {
    std::lock_guard lock(m_lock);
    if (m_stopped) return false;
    // Marked privileged, so m_unprivileged stays as it is; the entry still lengthens m_tasks and
    // can make TryPost() refuse.
    m_tasks.push_back({std::move(task), true, m_metrics != nullptr ? metrics::Stopwatch::now() : metrics::Stopwatch::time_point{}});
    if (m_metrics != nullptr) m_metrics->Admitted();
  }
  m_ready.notify_one();
  return true;
}

void WorkQueue::Stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(m_lock);
    if (m_stopped) return;
    m_stopped = true;
    dropped.swap(m_tasks);
    m_unprivileged = 0;
  }
  m_ready.notify_all();
  for (std::thread& t : m_threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  // Dropped tasks are destroyed here, outside the lock (their responders answer 500).
}

void WorkQueue::run() {
  for (;;) {
    // Declared inside the loop so that a finished task and its captures are destroyed before the
    // worker waits again.
    std::function<void()> task;
    {
      std::unique_lock lock(m_lock);
      m_ready.wait(lock, [this] { return m_stopped || !m_tasks.empty(); });
      if (m_stopped) return;
      task = std::move(m_tasks.front().run);
      if (!m_tasks.front().privileged) --m_unprivileged;
      if (m_metrics != nullptr) m_metrics->Started(metrics::SecondsSince(m_tasks.front().queuedAt));
      m_tasks.pop_front();
    }
    task();
  }
}

WorkQueue::Size WorkQueue::ForAdmittedRuns(std::size_t runs) {
  return {std::max<std::size_t>(runs, 1), kWaitingPlaces};
}

}  // namespace orv42::web
