// Connection tracking for the HTTP transport: the idle and waiting lists and their eviction.
#include "internal/orv42/web/transport/connection_tracker.h"

#include <iterator>
#include <utility>

namespace orv42::web::detail {

void ConnectionTracker::Unmark(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(m_lock);
  auto it = m_index.find(id);
  if (it == m_index.end()) return;
  if (it->second.list == &m_waiting) metrics::PollsWaiting(-1);
  it->second.list->erase(it->second.at);
  m_index.erase(it);
}

std::uint64_t ConnectionTracker::mark(List& list, Closer close) {
  std::lock_guard lock(m_lock);
  const std::uint64_t id = ++m_next;
  list.push_back({id, std::move(close)});
  m_index[id] = {&list, std::prev(list.end())};
  if (&list == &m_waiting) metrics::PollsWaiting(1);
  return id;
}

bool ConnectionTracker::evictOldest(List& list) {
  for (;;) {
    Closer close;
    {
      std::lock_guard lock(m_lock);
      if (list.empty()) return false;
      close = std::move(list.front().close);
      m_index.erase(list.front().id);
      list.pop_front();
      if (&list == &m_waiting) metrics::PollsWaiting(-1);
    }
    // One that finished meanwhile frees nothing: try the next.
    if (close()) {
      metrics::ConnectionEvicted(&list == &m_idle);
      return true;
    }
  }
}

}  // namespace orv42::web::detail
