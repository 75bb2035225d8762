// Per-client token buckets for the requests strangers send.
#include "internal/orv42/web/frame/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace orv42::web {

// Limits each client's requests with buckets topped up from the elapsed time as requests come in,
// so no timer runs. Take spends a token or returns the wait, while Exhausted spends nothing;
// m_lock guards the table and the overflow bucket for both. The burst is raised to at least 1,
// since a bucket with a smaller cap could never hold a whole token.
ClientRateLimiter::ClientRateLimiter(const Clock& clock, double perSecond, double burst, std::size_t maxClients)
    : m_clock(clock), m_perSecond(perSecond), m_burst(std::max(burst, 1.0)), m_maxClients(std::max<std::size_t>(maxClients, 1)) {}

void ClientRateLimiter::refill(Bucket& bucket, Clock::TimePoint now) const {
  const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  // now can lie before bucket.at, because callers read the clock before they take the lock. Such a
  // call adds nothing and leaves the time where it is, so no interval is credited twice.
  if (elapsed > 0) bucket.tokens = std::min(m_burst, bucket.tokens + elapsed * m_perSecond);
  bucket.at = std::max(bucket.at, now);
}

void ClientRateLimiter::forgetIdle(Clock::TimePoint now) {
  for (auto it = m_buckets.begin(); it != m_buckets.end();) {
    refill(it->second, now);
    // A full bucket equals the one a newcomer gets, so dropping it costs the client nothing.
    if (it->second.tokens >= m_burst) {
      it = m_buckets.erase(it);
    } else {
      ++it;
    }
  }
}

bool ClientRateLimiter::Exhausted(const std::string& client) {
  if (!enabled()) return false;
  const Clock::TimePoint now = m_clock.Now();
  std::lock_guard lock(m_lock);
  auto it = m_buckets.find(client);
  if (it == m_buckets.end()) return m_buckets.size() >= m_maxClients && m_overflowStarted && m_overflow.tokens < 1;
  refill(it->second, now);
  return it->second.tokens < 1;
}

long ClientRateLimiter::Take(const std::string& client) {
  if (!enabled()) return 0;
  const Clock::TimePoint now = m_clock.Now();
  std::lock_guard lock(m_lock);
  Bucket* bucket = nullptr;
  if (auto it = m_buckets.find(client); it != m_buckets.end()) {
    bucket = &it->second;
    refill(*bucket, now);
  } else {
    if (m_buckets.size() >= m_maxClients) forgetIdle(now);
    if (m_buckets.size() < m_maxClients) {
      bucket = &m_buckets.emplace(client, Bucket{m_burst, now}).first->second;
    } else {
      if (!m_overflowStarted) m_overflow = Bucket{m_burst, now};
      m_overflowStarted = true;
      bucket = &m_overflow;
      refill(*bucket, now);
    }
  }
  if (bucket->tokens >= 1) {
    bucket->tokens -= 1;
    return 0;
  }
  // At 0.5 tokens a second with 0.25 left, the wait is 0.75 / 0.5 = 1.5 seconds, returned as 2.
  const double wait = (1 - bucket->tokens) / m_perSecond;
  return std::max(1L, static_cast<long>(std::ceil(wait)));
}

}  // namespace orv42::web
