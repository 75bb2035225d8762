// Time for the service's stores: Asio timers in the program, a manual clock in tests.
#include "internal/orv42/web/transport/clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orv42::web {

namespace {

class AsioTimer final : public Clock::Timer {
 public:
  AsioTimer(const boost::asio::any_io_executor& executor, Clock::Duration delay) : m_timer(executor, delay) {}
  void Cancel() override {
    // Timers are cancelled from handler threads while the executor may be firing them: post the
    // cancel so it runs where the timer lives.
    boost::asio::post(m_timer.get_executor(), [self = m_self.lock()] {
      if (self) self->m_timer.cancel();
    });
  }
  boost::asio::steady_timer m_timer;
  std::weak_ptr<AsioTimer> m_self;
};

}  // namespace

std::shared_ptr<Clock::Timer> AsioClock::After(Duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<AsioTimer>(m_executor, delay);
  timer->m_self = timer;
  timer->m_timer.async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
  return timer;
}

class ManualClock::ManualTimer final : public Clock::Timer {
 public:
  ManualTimer(ManualClock& clock, std::pair<TimePoint, std::uint64_t> key) : m_clock(clock), m_key(key) {}
  void Cancel() override {
    std::lock_guard lock(m_clock.m_lock);
    m_clock.m_timers.erase(m_key);
  }

 private:
  ManualClock& m_clock;
  std::pair<TimePoint, std::uint64_t> m_key;
};

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(m_lock);
  return m_now;
}

std::shared_ptr<Clock::Timer> ManualClock::After(Duration delay, std::function<void()> fn) {
  std::lock_guard lock(m_lock);
  const std::pair<TimePoint, std::uint64_t> key{m_now + delay, m_sequence++};
  m_timers.emplace(key, std::move(fn));
  return std::make_shared<ManualTimer>(*this, key);
}

void ManualClock::Advance(Duration by) {
  TimePoint target;
  {
    std::lock_guard lock(m_lock);
    target = m_now + by;
  }
  // Fire one timer at a time without the lock: a callback may arm or cancel timers.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(m_lock);
      auto first = m_timers.begin();
      if (first == m_timers.end() || first->first.first > target) {
        m_now = target;
        return;
      }
      m_now = first->first.first;
      fn = std::move(first->second);
      m_timers.erase(first);
    }
    fn();
  }
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(m_lock);
  return m_timers.size();
}

}  // namespace orv42::web
