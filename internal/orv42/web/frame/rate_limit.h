// Per-client rate limit of the requests strangers send: a token bucket per client (its quota key), so
// that no one address can make the service write its audit trail, fill its stores or use its threads
// faster than a steady rate with a burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

class ClientRateLimiter {
 public:
  // perSecond requests a second once the burst is spent (0 turns the limit off); burst requests at
  // once. At most maxClients buckets are kept: beyond them, clients whose bucket is full again are
  // forgotten, and while none is, newcomers share one bucket.
  ClientRateLimiter(const Clock& clock, double perSecond, double burst, std::size_t maxClients = 100000);

  // Takes one request from the client's bucket. 0 when the request may go on, else the whole seconds
  // (at least 1) after which the client may try again.
  long Take(const std::string& client);
  // Whether the client's bucket is empty now (nothing is taken, and no bucket is made for it).
  bool Exhausted(const std::string& client);

  bool enabled() const { return m_perSecond > 0; }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::TimePoint at{};
  };
  // Under m_lock: refills the bucket up to now.
  void refill(Bucket& bucket, Clock::TimePoint now) const;
  // Under m_lock: forgets the clients whose bucket is full again.
  void forgetIdle(Clock::TimePoint now);

  const Clock& m_clock;
  const double m_perSecond;
  const double m_burst;
  const std::size_t m_maxClients;
  std::mutex m_lock;
  std::unordered_map<std::string, Bucket> m_buckets;
  Bucket m_overflow;  // shared by newcomers while the table is full of active clients
  bool m_overflowStarted = false;
};

}  // namespace orv42::web
