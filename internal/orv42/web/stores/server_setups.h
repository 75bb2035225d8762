// Where the pending server set-ups live, as the areas see them: this process's memory or the store
// several replicas share. Both keep the same rules: a set-up lives 24 hours; its registration token
// registers once; a registration's result goes to the poll waiting on the code, and only the newest
// poll on a code waits. Server set-up owns them; registration completes them. No HTTP types here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/orv42/core/server_keys.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/web/frame/deadline_map.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

// What became of a result offered to the set-up under a code.
enum class SetupOffered {
  NoSetup,    // no set-up under the code
  NoPoll,     // no poll has a channel armed: the result is lost
  Delivered,  // the poll's channel took it
  Replaced,   // the channel already held a result: a new channel holding this one replaced it
};

// A pending set-up as it was when read.
struct SetupSnapshot {
  std::string Code{};
  std::string Address{};
  std::string RegistrationToken{};
  std::int64_t MillisecondsLeft = 0;
  bool Expired = false;
  bool TokenSpent = false;  // a registration with the token succeeded
};

// How a poll ended.
struct PollOutcome {
  enum class Kind {
    Result,    // the registration's result (or "null": the set-up went away while the poll waited)
    Pending,   // the wait ran out, a newer poll took over, or the service needed the connection
    NotFound,  // no set-up under the code
    Expired,   // the set-up expired (or was evicted to make room)
  };
  Kind kind = Kind::Pending;
  std::string resultJSON{};
  // Pending because the service needs this connection for another client.
  bool closeConnection = false;
  // Pending because the wait ran out.
  bool timedOut = false;
};

class SetupStore {
 public:
  using Refusal = DeadlineRefusal;
  struct Started {
    Refusal refusal = Refusal::None;
    // The code of the abandoned set-up evicted to make room; empty when none was.
    std::string evictedCode{};
  };
  using Offered = SetupOffered;
  using PollDone = std::function<void(support::Result<PollOutcome>)>;

  virtual ~SetupStore() = default;

  // A new set-up under the code. client (a quota key; empty for the operator) may hold at most
  // clientQuota set-ups; a full store evicts the abandoned set-up polled least recently, and refuses
  // a stranger when none is; the operator is refused by no cap.
  virtual support::Result<Started> Start(const std::string& code, const std::string& address,
                                         const std::string& registrationToken, const std::string& client,
                                         std::size_t clientQuota, Caller caller) = 0;
  virtual support::Result<std::optional<SetupSnapshot>> Load(const std::string& code) = 0;
  // Whether the code belonged to a set-up evicted to make room.
  virtual support::Result<bool> WasEvicted(const std::string& code) = 0;
  // Forgets the set-up; a poll waiting on it answers "null".
  virtual support::Status RemoveAndClose(const std::string& code) = 0;
  // Holds the set-up's registration token for one registration: true when token is the set-up's,
  // not spent, and no other registration holds it. Finish with ReleaseRegistrationToken.
  virtual support::Result<bool> ClaimRegistrationToken(const std::string& code, const std::string& token) = 0;
  // Spends the token (the registration succeeded) or frees it again.
  virtual void ReleaseRegistrationToken(const std::string& code, bool spent) = 0;
  // Hands a registration's result to the poll waiting on the code.
  virtual support::Result<Offered> OfferResult(const std::string& code, const core::ServerSetupResult& result) = 0;
  // The long poll: waits up to `wait` for the code's result and answers through done, exactly once
  // (on this thread or another). An older poll on the code answers Pending at once. The function
  // returned gives the poll up (Pending, closing the connection) and says whether it did.
  virtual std::function<bool()> Poll(const std::string& code, Clock::Duration wait, PollDone done) = 0;
  virtual Clock::Duration lifetime() const = 0;
  // What runs (without the store's lock) for a set-up whose deadline removed it, where the store times
  // its set-ups out itself (this process's). Set before the first set-up.
  virtual void WhenExpired(std::function<void(const std::string& code)>) {}
  // Removes the set-up when its deadline has passed; true when this call removed it. This process's
  // set-ups time out by themselves; in a shared store the replica that started a set-up calls it when
  // its own timer for it fires.
  virtual support::Result<bool> RemoveIfExpired(const std::string&) { return false; }
};

}  // namespace orv42::web
