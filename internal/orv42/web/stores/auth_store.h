// Pending logins as the areas see them: a login server asked us to confirm a login, the person
// approves or cancels it, and the outcome waits for the login server. Login approval owns them; the
// verification page and registration use them too. No HTTP types here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/frame/deadline_map.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

// An outcome waiting for the login server's poll. The flows of this service fill only Success and
// Username.
struct AuthResult {
  bool Success = false;
  std::string Username{};
  std::vector<std::uint8_t> Pepper{};
  std::vector<std::string> KnockWords{};
  std::string ServerFingerprint{};
  std::string Reason{};
  // Signed by the user's enrolled approval key.
  bool Verified = false;
  // A signed approval's evidence: the approval key and its signature (lower-case hexadecimal, as
  // enrolled and as sent) and the message it signed; empty otherwise.
  std::string ApprovalKey{};
  std::string ApprovalSignature{};
  std::string ApprovalMessage{};
};

inline constexpr int kMaxFailedApprovals = 5;

// A pending login as a store hands it out: a copy, taken at one moment.
struct PendingLogin {
  std::string Code{};
  std::string Username{};
  std::string ServerAddr{};
  std::string ServerID{};
  std::string CallbackURL{};
  // Whole seconds left, truncated, and milliseconds left, rounded up; 0 when past.
  std::int64_t SecondsLeft = 0;
  std::int64_t MillisecondsLeft = 0;
  // Past its deadline but not yet removed: whoever finds it so removes it.
  bool Expired = false;
  // An approval signed by the user's enrolled approval key was accepted.
  bool Verified = false;
  // Approvals refused so far for a wrong or missing signature (of kMaxFailedApprovals).
  int FailedApprovals = 0;
};

// What counting one refused approval left: the approvals the login still takes, and whether this
// refusal was the one that cancelled it. Both are 0/false for a login that was already gone.
struct FailedApproval {
  int TriesLeft = 0;
  bool Cancelled = false;
};

// Where the pending logins live: in this process (PendingAuths) or in the shared store of several
// replicas. A store that cannot be reached answers every call with an error of
// ErrorKind::Unavailable; this process's store never fails.
class AuthStore {
 public:
  virtual ~AuthStore() = default;

  struct NewLogin {
    std::string code{};
    std::string username{};
    std::string serverAddr{};
    std::string serverID{};
    std::string callbackURL{};
    std::string client{};  // quota key; empty for the operator, who is never counted
    std::size_t clientQuota = 0;
    Caller caller = Caller::Stranger;  // the operator is refused by no cap
  };
  enum class Started { Ok, Full, ClientQuota };
  // A new login under the code, expiring after the lifetime, with no outcome waiting. Replaces a login
  // under the same code. Nothing is stored when the store is full or the client holds its quota.
  virtual support::Result<Started> Start(const NewLogin& login) = 0;
  virtual support::Result<std::optional<PendingLogin>> Load(const std::string& code) = 0;
  // Removes the login; true only for the one caller that removed it. An outcome offered later finds
  // nothing to offer to.
  virtual support::Result<bool> Remove(const std::string& code) = 0;
  // One callback to the login server at a time: true when this caller may make it (then it ends it
  // with EndCallback), false when one is in flight. ifLost: the outcome a poll gets should the caller
  // go away before it ends the callback (a replica that dies mid-callback leaves it for polling).
  virtual support::Result<bool> BeginCallback(const std::string& code, const AuthResult* ifLost = nullptr) = 0;
  virtual support::Status EndCallback(const std::string& code) = 0;
  // Leaves the outcome for the login server's poll: false ("full") when one already waits or the login
  // is gone.
  virtual support::Result<bool> OfferResult(const std::string& code, const AuthResult& result) = 0;
  // The waiting outcome, taken together with the login (removed by exactly one reader); nullopt when
  // none waits.
  virtual support::Result<std::optional<AuthResult>> TakeResult(const std::string& code) = 0;
  // Counts an approval refused for a wrong or missing signature; the one that reaches
  // kMaxFailedApprovals removes the login (Cancelled then): nobody gets to guess on.
  virtual support::Result<FailedApproval> CountFailedApproval(const std::string& code) = 0;
  virtual support::Status MarkVerified(const std::string& code) = 0;
  // Remembers the id of a signed request for the window; false when it was already remembered (a
  // replay), true for its first use.
  virtual support::Result<bool> FirstUseOfRequestId(const std::string& id, std::chrono::seconds window) = 0;
  virtual Clock::Duration lifetime() const = 0;
  // What runs (without the store's lock) for a login whose deadline removed it, where the store times
  // its logins out itself (this process's). Set before the first login. A shared store's logins go by
  // the store's own expiry; the replica that started one reports it (see RemoveIfExpired).
  virtual void WhenExpired(std::function<void(const std::string& code, const std::string& username)>) {}
  // Removes the login when its deadline has passed and returns its user name when this call removed
  // it. A store that times its logins out itself (this process's) has nothing to do here; in a shared
  // store the replica that started a login calls it when its own timer for it fires.
  virtual support::Result<std::optional<std::string>> RemoveIfExpired(const std::string&) {
    return std::optional<std::string>();
  }
};

}  // namespace orv42::web
