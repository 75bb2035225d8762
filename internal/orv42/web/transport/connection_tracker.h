// Connection tracking for the HTTP transport (internal): how many connections are live, which of
// them can give up their place for a new client, and the cap on their number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "internal/orv42/metrics/metrics.h"

namespace orv42::web::detail {

// Counts live connections and knows which of them can give up their place, oldest first: those
// idle (waiting for a request) and those whose request waits in a way that may be cut short (a
// long poll, answered "pending" at once). A full house makes room for a new client by closing the
// connection idle the longest, else by answering the request waiting the longest.
//
// Shared by the listener and every session, which run on different strands: the lists are guarded
// by a lock that is never held while a closer runs.
class ConnectionTracker {
 public:
  using Closer = std::function<bool()>;  // true when it freed the place

  // maxConnections: from this many live connections on, a newcomer makes room (see AdmitNewcomer).
  // bodyBudget: bytes of request bodies from clients without the access token held at once.
  explicit ConnectionTracker(std::size_t maxConnections, std::size_t bodyBudget = std::numeric_limits<std::size_t>::max())
      : m_maxConnections(maxConnections), m_bodyBudget(bodyBudget) {}

  // Charges bytes of a stranger's request body to the shared budget; false (nothing charged) when
  // they do not fit.
  bool ChargeBody(std::size_t bytes) {
    std::size_t used = m_bodyBytes.load();
    do {
      if (bytes > m_bodyBudget - used) {
        metrics::ConnectionRefused(metrics::ConnectionRefusal::BodyBudget);
        return false;
      }
    } while (!m_bodyBytes.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void ReleaseBody(std::size_t bytes) { m_bodyBytes -= bytes; }
  std::size_t bodyBytes() const { return m_bodyBytes.load(); }

  std::size_t live() const { return m_live.load(); }
  void Opened() {
    ++m_live;
    metrics::ConnectionOpened();
  }
  void Closed() {
    --m_live;
    metrics::ConnectionClosed();
  }

  // Puts a connection on the idle or the waiting list; the id is what Unmark takes (never 0).
  std::uint64_t MarkIdle(Closer close) { return mark(m_idle, std::move(close)); }
  std::uint64_t MarkWaiting(Closer close) { return mark(m_waiting, std::move(close)); }
  // The connection is busy again (or answered, or gone): it leaves whichever list it was on. An
  // id of 0 (not marked) or one already evicted is ignored.
  void Unmark(std::uint64_t id);
  // Runs the closer of the oldest entry on the list, skipping those that freed nothing; false when
  // the list ran out first.
  bool EvictOldestIdle() { return evictOldest(m_idle); }
  bool EvictOldestWaiting() { return evictOldest(m_waiting); }

  // Frees one connection's place: the longest-idle connection, else the longest-waiting evictable
  // request. False when neither exists.
  bool MakeRoom() { return EvictOldestIdle() || EvictOldestWaiting(); }
  // Called before a new connection is set up: a full house gives a place to the newcomer, idle
  // connections first, then waiting requests. The newcomer is served even when nothing could be
  // freed.
  void AdmitNewcomer() {
    if (live() >= m_maxConnections) MakeRoom();
  }

 private:
  struct Entry {
    std::uint64_t id;
    Closer close;
  };
  using List = std::list<Entry>;
  struct Where {
    List* list;
    List::iterator at;
  };

  std::uint64_t mark(List& list, Closer close);
  bool evictOldest(List& list);

  const std::size_t m_maxConnections;
  const std::size_t m_bodyBudget;
  std::atomic<std::size_t> m_live{0};
  std::atomic<std::size_t> m_bodyBytes{0};
  std::mutex m_lock;
  std::uint64_t m_next = 0;
  List m_idle;
  List m_waiting;
  std::unordered_map<std::uint64_t, Where> m_index;
};

}  // namespace orv42::web::detail
