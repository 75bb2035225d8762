// The login-approval area: a login server starts an authentication, the person approves it on the
// verification page, and the login server learns the outcome by callback or by polling. The area
// owns the pending authentications (shared with the verification area).
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "internal/orv42/crypto/wipe.h"

#include "internal/orv42/web/stores/enrolled_keys.h"
#include "internal/orv42/web/stores/token_records.h"
#include "internal/orv42/web/areas/login_approval/pending_auths.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/frame/rate_limit.h"

namespace orv42::web {

class LoginApprovalArea final : public Area {
 public:
  // Refused signed starts one address may send: a burst, then this many a second.
  static constexpr double kRefusedSignedStartsBurst = 20;
  static constexpr double kRefusedSignedStartsPerSecond = 1;

  // tokens: the registered servers, whose Ed25519 keys sign their logins' starts.
  LoginApprovalArea(AreaContext context, AuthStore& auths, const ApprovalKeyStore& approvalKeys, TokenRecords& tokens);
  void RegisterRoutes(RouteTable& routes) override;

  // The pending logins the routes use, and the same as this process's own form (for tests; only
  // without a shared store).
  AuthStore& auths() { return m_auths; }
  PendingAuths& pendingAuths() { return dynamic_cast<PendingAuths&>(m_auths); }

  Response handleAPIAuthInit(const Request& request);
  Response handleAPIAuthStatus(const Request& request);
  Response handleAPIAuthResult(const Request& request);
  void handleAPIAuthApprove(const Request& request, Responder respond);
  Response handleAPIAuthCancel(const Request& request);
  Response handleAPIAuthPepper(const Request& request);

 private:
  void audit(std::string_view event, std::string_view message, std::string_view details) const;
  // A refusal a stranger can cause: folded and capped in the audit trail.
  void refusal(std::string_view event, std::string_view message, std::string_view details) const;
  // 503 "Store unavailable", with its audit line (folded like a refusal: while the store is away every
  // request brings one).
  Response storeFailed(const support::Error& error) const;
  // A start signed by a registered server: the server ID whose key verified it, or the answer
  // refusing it (401, or 503 when the store is away).
  std::variant<std::string, Response> checkSignedInit(const Request& request, const std::string& serverID);

  const AreaContext m_ctx;
  TokenRecords& m_tokens;
  // Signed starts refused per address (a bad signature, an unknown server, a replay...): a signed start
  // passes the strangers' rate limit, so those that fail are limited here, before any store is read.
  ClientRateLimiter m_refusedSigners;
  const ApprovalKeyStore& m_approvalKeys;
  AuthStore& m_auths;
};

// The secret and passphrase of an approval by secret, canonical; both are overwritten when it goes.
struct ApprovalSecret {
  crypto::SecretString masterSecret;
  crypto::SecretString passphrase;
};

// How an approval reached the service: the page's proof (with a signature of the user's enrolled
// approval key when there is one) on /api/auth/approve, or the secret itself posted to the
// verification link.
enum class ApprovalRoad { Proof, Secret };

struct Approver {
  ApprovalRoad road = ApprovalRoad::Proof;
  // The proof road: the signature's bytes when one was sent, and the fingerprint the request named
  // (for the trail).
  std::optional<std::vector<std::uint8_t>> signature{};
  std::string fingerprint{};
  // The secret road.
  std::shared_ptr<const ApprovalSecret> secret{};
};

// One approval of a pending login whose user and deadline the route has checked, on either road:
// the check against the user's enrolled approval key, the login's one callback at a time, the
// callback to the login server, and the answer and trail of its outcome. Runs where the stores may
// be called; answers through respond once.
void ApproveLogin(const AreaContext& context, AuthStore& auths, const ApprovalKeyStore& approvalKeys,
                  const PendingLogin& entry, Approver approver, Responder respond);

// The answer of the verification page's approval: {"success", "message", "error", "verified"}, the empty
// ones left out.
Response VerifyPageReply(int status, bool success, std::string_view message, std::string_view error,
                         std::optional<bool> verified = std::nullopt);

// The refusal of an approval that the user's enrolled approval key did not sign.
inline constexpr std::string_view kApprovalNotVerified = "Approval not verified - wrong secret or passphrase";

// The user name form both the start and the approval require: a colon somewhere and the ending
// ".duvo".
bool validAuthUsername(std::string_view username);

}  // namespace orv42::web
