// The deadline store under the pending logins, pending set-ups and base-mnemonic sessions:
// admission, deadlines on a manual clock, late timers, and removal that closes in one step.
#include "internal/orv42/web/frame/deadline_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/orv42/web/transport/clock.h"
#include "tests/unit/common/wait_until.h"

namespace orv42::web {
namespace {

using namespace std::chrono_literals;

struct Record {
  explicit Record(std::string n) : name(std::move(n)) {}
  std::string name;
  mutable std::atomic<bool> closed{false};
};
using Map = DeadlineMap<Record>;

std::shared_ptr<const Record> record(std::string name) { return std::make_shared<const Record>(std::move(name)); }

// The program's clock cancels a timer by posting to the executor, so a timer can still fire after
// its cancel was asked for. This clock never honours a cancel, to show what such a late timer does.
class LateCancelClock final : public Clock {
 public:
  TimePoint Now() const override { return m_inner.Now(); }
  std::shared_ptr<Timer> After(Duration delay, std::function<void()> fn) override {
    (void)m_inner.After(delay, std::move(fn));  // the real handle is dropped: the timer stays armed
    return std::make_shared<Ignored>();
  }
  void Advance(Duration by) { m_inner.Advance(by); }

 private:
  struct Ignored final : Timer {
    void Cancel() override {}
  };
  ManualClock m_inner;
};

// A map on a clock of type C that records closes and expiries. Held by shared_ptr so that a thread
// left behind by a failed bounded wait never outlives what it uses.
template <class C>
struct World {
  explicit World(Clock::Duration lifetime = 300s, std::size_t capacity = 10, Map::Wake afterClose = {})
      : map(
            clock, lifetime, capacity,
            [this, afterClose](const Record& r) {
              r.closed = true;
              ++closes;
              return afterClose;
            },
            [this](const Record& r) {
              std::lock_guard lock(expiredLock);
              expired.push_back(r.name);
            }) {}
  std::vector<std::string> expiredNames() {
    std::lock_guard lock(expiredLock);
    return expired;
  }
  C clock;
  std::atomic<int> closes{0};
  std::mutex expiredLock;
  std::vector<std::string> expired;
  Map map;
};

// Runs fn on a thread of its own and waits, bounded, for it to finish. A thread that does not finish
// (a deadlock) is left behind so that the test fails with a message instead of hanging; fn must own
// (by shared_ptr) everything it touches.
bool finishes(std::function<void()> fn, std::string_view what, std::chrono::seconds limit = 10s) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done, fn = std::move(fn)] {
    fn();
    *done = true;
  }).detach();
  return orv42::testing::WaitUntil([&] { return done->load(); }, what, limit);
}

TEST(DeadlineMapTest, AdmissionByCapacityAndClientQuota) {
  World<ManualClock> w(300s, 3);
  struct Step {
    const char* key;
    const char* client;
    std::size_t quota;
    DeadlineRefusal refusal;
    const char* why;
  };
  const Step steps[] = {
      {"a", "x", 1, DeadlineRefusal::None, "first entry of client x"},
      {"b", "x", 1, DeadlineRefusal::ClientQuota, "client x holds its quota"},
      {"a", "x", 1, DeadlineRefusal::None, "replacing is never growth, not even for a full client"},
      {"b", "", 0, DeadlineRefusal::None, "the operator is never counted"},
      {"c", "y", 5, DeadlineRefusal::None, "another client, last free place"},
      {"d", "z", 5, DeadlineRefusal::Full, "no place left and no evictor"},
      {"d", "x", 1, DeadlineRefusal::ClientQuota, "the quota is checked before the capacity"},
  };
  for (const Step& s : steps) {
    Map::PutResult put = w.map.Put(s.key, record(s.key), {.client = s.client, .quota = s.quota});
    EXPECT_EQ(put.refusal, s.refusal) << s.why;
    EXPECT_EQ(put.stored != nullptr, s.refusal == DeadlineRefusal::None) << s.why;
  }
  EXPECT_EQ(w.map.size(), 3u);
  // A removed entry gives its client's place and the map's place back.
  ASSERT_TRUE(w.map.Remove("a"));
  EXPECT_TRUE(w.map.Put("e", record("e"), {.client = "x", .quota = 1}).stored);
  EXPECT_EQ(w.map.Put("f", record("f"), {.client = "x", .quota = 1}).refusal, DeadlineRefusal::ClientQuota);
  // A refused entry arms no deadline: one per stored entry.
  EXPECT_EQ(w.clock.pending(), 3u);
  EXPECT_EQ(w.closes, 0);
}

TEST(DeadlineMapTest, AReplacedEntryComesBackOpenAndItsDeadlineGoes) {
  World<ManualClock> w;
  auto first = record("first");
  w.map.Put("k", first);
  w.clock.Advance(250s);
  Map::PutResult put = w.map.Put("k", record("second"));
  EXPECT_EQ(put.replaced, first);
  EXPECT_FALSE(first->closed);
  EXPECT_EQ(w.clock.pending(), 1u);  // the replaced deadline is gone, not merely ignored
  for (int i = 0; i < 1000; ++i) w.map.Put("k", record("again"));
  EXPECT_EQ(w.clock.pending(), 1u);
}

TEST(DeadlineMapTest, AFullMapEvictsWhatTheEvictorPicksAndClosesIt) {
  World<ManualClock> w(300s, 2);
  auto a = record("a");
  w.map.Put("a", a, {.client = "x", .quota = 5});
  w.map.Put("b", record("b"));
  auto pick = [](const char* name) {
    return [name](std::span<const Record* const> entries) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i]->name == name) return i;
      }
      return std::nullopt;
    };
  };
  const Map::Evictor nothing = [](std::span<const Record* const>) -> std::optional<std::size_t> {
    return std::nullopt;
  };
  const Map::Evictor outOfRange = [](std::span<const Record* const> e) -> std::optional<std::size_t> {
    return e.size();
  };
  EXPECT_EQ(w.map.Put("c", record("c"), {.evict = nothing}).refusal, DeadlineRefusal::Full);
  EXPECT_EQ(w.map.Put("c", record("c"), {.evict = outOfRange}).refusal, DeadlineRefusal::Full);
  // Over its quota, a client evicts nobody.
  EXPECT_EQ(w.map.Put("c", record("c"), {.client = "x", .quota = 1, .evict = pick("b")}).refusal,
            DeadlineRefusal::ClientQuota);
  EXPECT_EQ(w.map.size(), 2u);
  EXPECT_EQ(w.closes, 0);

  Map::PutResult put = w.map.Put("c", record("c"), {.client = "y", .quota = 1, .evict = pick("a")});
  ASSERT_TRUE(put.stored);
  EXPECT_EQ(put.evicted, a);
  EXPECT_TRUE(a->closed);
  EXPECT_EQ(w.closes, 1);
  EXPECT_FALSE(w.map.Load("a"));
  EXPECT_EQ(w.clock.pending(), 2u);  // the evicted entry's deadline went with it
  // The evicted entry gave its client's place back: x may start again.
  EXPECT_TRUE(w.map.Put("d", record("d"), {.client = "x", .quota = 1, .evict = pick("b")}).stored);
  w.clock.Advance(300s);
  EXPECT_EQ(w.expiredNames(), (std::vector<std::string>{"c", "d"}));
}

TEST(DeadlineMapTest, TheDeadlineRemovesClosesAndReportsOnce) {
  World<ManualClock> w(300s);
  auto a = record("a");
  w.map.Put("a", a);
  w.clock.Advance(1s);
  w.map.Put("b", record("b"));
  EXPECT_EQ(w.map.SecondsUntil(w.map.Now() + 299s + 500ms), 299);
  EXPECT_EQ(w.map.SecondsUntil(w.map.Now() - 1s), 0);
  w.clock.Advance(299s - 1ns);
  EXPECT_TRUE(w.map.Load("a"));
  EXPECT_FALSE(a->closed);
  w.clock.Advance(1ns);
  EXPECT_FALSE(w.map.Load("a"));
  EXPECT_TRUE(a->closed);
  EXPECT_EQ(w.expiredNames(), std::vector<std::string>{"a"});
  w.clock.Advance(1s);
  EXPECT_EQ(w.expiredNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.closes, 2);
  EXPECT_EQ(w.clock.pending(), 0u);
  w.clock.Advance(3600s);
  EXPECT_EQ(w.expiredNames().size(), 2u);
}

TEST(DeadlineMapTest, WhatAClosingWakesAndTheExpiryReportRunWithoutTheLock) {
  // Both call back into the map, as a woken poll does; under the map's lock they would deadlock.
  struct Calls {
    std::shared_ptr<World<ManualClock>> world;
    std::atomic<int> wakes{0};
  };
  auto calls = std::make_shared<Calls>();
  calls->world = std::make_shared<World<ManualClock>>(300s, 1, [calls = std::weak_ptr<Calls>(calls)] {
    if (auto c = calls.lock()) {
      (void)c->world->map.Load("k");
      ++c->wakes;
    }
  });
  auto world = calls->world;
  const bool finished = finishes(
      [calls] {
        auto& map = calls->world->map;
        const Map::Evictor first = [](std::span<const Record* const>) -> std::optional<std::size_t> { return 0; };
        map.Put("k", record("removed"));
        map.RemoveAndClose("k");
        map.Put("k", record("evicted"));
        map.Put("j", record("newcomer"), {.evict = first});
        calls->world->clock.Advance(300s);  // expires "newcomer"
      },
      "the wake-ups and the expiry report (a deadlock means they ran under the map's lock)");
  if (!finished) return;
  EXPECT_EQ(calls->wakes, 3);
  EXPECT_EQ(world->expiredNames(), std::vector<std::string>{"newcomer"});
}

TEST(DeadlineMapTest, ALateTimerForAnEntryThatIsNoLongerThereDoesNothing) {
  struct Case {
    const char* what;
    std::function<void(Map&, const std::shared_ptr<const Record>&)> change;
    const char* heldAfterwards;  // null: the key stays empty
  };
  const Case cases[] = {
      {"replaced by another entry", [](Map& m, const auto&) { m.Put("k", record("second")); }, "second"},
      // The same entry at the same address: only its generation tells the old deadline from the new.
      {"removed, then the same entry stored again",
       [](Map& m, const auto& first) {
         m.Remove("k");
         m.Put("k", first);
       },
       "first"},
      {"removed", [](Map& m, const auto&) { m.Remove("k"); }, nullptr},
      {"removed and closed", [](Map& m, const auto&) { m.RemoveAndClose("k"); }, nullptr},
  };
  for (const Case& c : cases) {
    World<LateCancelClock> w(300s);
    auto first = record("first");
    w.map.Put("k", first);
    w.clock.Advance(100s);
    c.change(w.map, first);
    const int closesBefore = w.closes;
    w.clock.Advance(200s);  // the first deadline fires although it was cancelled
    std::shared_ptr<const Record> held = w.map.Load("k");
    if (c.heldAfterwards) {
      ASSERT_TRUE(held) << c.what;
      EXPECT_EQ(held->name, c.heldAfterwards) << c.what;
      EXPECT_FALSE(held->closed) << c.what;
    } else {
      EXPECT_FALSE(held) << c.what;
    }
    EXPECT_EQ(w.closes, closesBefore) << c.what;
    EXPECT_TRUE(w.expiredNames().empty()) << c.what;
    // The entry there now keeps its own full lifetime.
    w.clock.Advance(100s - 1ns);
    EXPECT_EQ(w.map.Load("k") != nullptr, c.heldAfterwards != nullptr) << c.what;
    w.clock.Advance(1ns);
    EXPECT_FALSE(w.map.Load("k")) << c.what;
    EXPECT_EQ(w.expiredNames(),
              c.heldAfterwards ? std::vector<std::string>{c.heldAfterwards} : std::vector<std::string>{})
        << c.what;
  }
}

TEST(DeadlineMapTest, RemovalIsOnlyForTheEntryNamedAndOnlyForOneParty) {
  World<ManualClock> w;
  auto a = record("a");
  w.map.Put("k", a);
  auto other = record("other");
  EXPECT_FALSE(w.map.Remove("k", other.get()));
  EXPECT_FALSE(w.map.RemoveAndClose("k", other.get()));
  EXPECT_FALSE(w.map.RemoveAndClose("missing"));
  EXPECT_EQ(w.map.RemoveAndClose("k", a.get()), a);
  EXPECT_FALSE(w.map.RemoveAndClose("k"));
  EXPECT_EQ(w.closes, 1);
  EXPECT_EQ(w.clock.pending(), 0u);
  auto b = record("b");
  w.map.Put("k", b);
  EXPECT_EQ(w.map.Remove("k"), b);
  EXPECT_FALSE(b->closed);  // Remove leaves the channel to whoever took the entry
}

TEST(DeadlineMapTest, RemoveAndCloseIsOneStepForConcurrentReaders) {
  // A reader must never see the entry closed and still there, nor gone and still open; and of two
  // parties removing it at once exactly one gets it and it is closed once.
  struct Shared {
    Shared() : world(300s, 4, [] { std::this_thread::yield(); }) {}
    World<ManualClock> world;
    std::atomic<int> violations{0}, winners{0};
    std::string firstViolation;
    std::mutex violationLock;
    void violated(const std::string& what) {
      std::lock_guard lock(violationLock);
      if (violations++ == 0) firstViolation = what;
    }
  };
  auto shared = std::make_shared<Shared>();
  constexpr int kRounds = 2000;
  const bool finished = finishes(
      [shared] {
        Map& map = shared->world.map;
        for (int round = 0; round < kRounds; ++round) {
          auto entry = record(std::string("r").append(std::to_string(round)));
          map.Put("k", entry);
          std::latch start(3);
          auto reader = [&] {
            start.arrive_and_wait();
            for (;;) {
              const bool closedBefore = entry->closed;
              const bool present = map.Load("k") != nullptr;
              const bool closedAfter = entry->closed;
              if (closedBefore && present) shared->violated("closed but still in the map");
              if (!present && !closedAfter) shared->violated("gone from the map but still open");
              if (!present) return;
            }
          };
          auto remover = [&] {
            start.arrive_and_wait();
            if (map.RemoveAndClose("k")) ++shared->winners;
          };
          std::thread r(reader), a(remover), b(remover);
          r.join();
          a.join();
          b.join();
        }
      },
      "every round of readers and removers", 30s);
  if (!finished) return;
  EXPECT_EQ(shared->violations, 0) << shared->firstViolation;
  EXPECT_EQ(shared->winners, kRounds);
  EXPECT_EQ(shared->world.closes, kRounds);
}

}  // namespace
}  // namespace orv42::web
