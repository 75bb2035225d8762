// Time for the service's stores: the current time and one-shot timers. The program uses timers on
// the service's Asio executor; tests use a manual clock and move time forward themselves.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orv42::web {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // A pending timer; cancelling after it fired (or twice) does nothing.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void Cancel() = 0;
  };

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs fn once, after the delay, on the clock's thread of execution. Keep the handle only to
  // cancel; dropping it leaves the timer armed.
  virtual std::shared_ptr<Timer> After(Duration delay, std::function<void()> fn) = 0;
};

// Steady time and Asio timers on an executor (the web service's one executor).
class AsioClock final : public Clock {
 public:
  explicit AsioClock(boost::asio::any_io_executor executor) : m_executor(std::move(executor)) {}
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> After(Duration delay, std::function<void()> fn) override;

 private:
  boost::asio::any_io_executor m_executor;
};

// Time that moves only when told: Advance runs every timer that falls due, in deadline order (ties
// in the order they were armed), on the caller's thread.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override;
  std::shared_ptr<Timer> After(Duration delay, std::function<void()> fn) override;
  void Advance(Duration by);
  std::size_t pending() const;

 private:
  class ManualTimer;
  mutable std::mutex m_lock;
  TimePoint m_now{};
  std::uint64_t m_sequence = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> m_timers;
};

}  // namespace orv42::web
