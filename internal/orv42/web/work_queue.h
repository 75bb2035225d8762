// The worker pool for CPU-heavy request work (Argon2id, PBKDF2): a fixed number of threads and a
// bounded queue in arrival order. When the queue is full new work is refused at once instead of
// piling up; the web frame answers such a request with 503.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orv42::web {

class WorkQueue {
 public:
  // threads workers; at most capacity tasks wait beyond those running.
  WorkQueue(std::size_t threads, std::size_t capacity);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the task, or returns false when the queue is full or stopped.
  bool TryPost(std::function<void()> task);
  // Finishes the running tasks, drops the waiting ones and joins the threads.
  void Stop();

  std::size_t threads() const { return m_threads.size(); }
  std::size_t capacity() const { return m_capacity; }

  struct Size {
    std::size_t threads;
    std::size_t capacity;
  };
  // One worker per memory-hard run the process admits at once (each worker runs at most one, so
  // this pool is the one place that admits them) and a fixed number of waiting places.
  static constexpr std::size_t kWaitingPlaces = 64;
  static Size ForAdmittedRuns(std::size_t runs);

 private:
  void run();

  const std::size_t m_capacity;
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_tasks;
  bool m_stopped = false;
  std::vector<std::thread> m_threads;
};

}  // namespace orv42::web
