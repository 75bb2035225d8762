// The login-approval area: a login server starts an authentication, the person approves it on the
// verification page, and the login server learns the outcome by callback or by polling. The area
// owns the pending authentications (shared with the verification area).
#pragma once

#include <memory>

#include "internal/orv42/web/areas/approval_keys/approval_key_store.h"
#include "internal/orv42/web/areas/login_approval/pending_auths.h"
#include "internal/orv42/web/frame/area.h"

namespace orv42::web {

class LoginApprovalArea final : public Area {
 public:
  // shared: the pending logins several replicas share; null: this process's own.
  LoginApprovalArea(AreaContext context, const ApprovalKeyStore& approvalKeys,
                    Clock::Duration lifetime = PendingAuths::kDefaultLifetime, AuthStore* shared = nullptr);
  void RegisterRoutes(RouteTable& routes) override;

  // This process's pending logins, and the store the routes use (the same unless a shared store is
  // configured).
  PendingAuths& pendingAuths() { return m_pendingAuths; }
  AuthStore& auths() { return m_auths; }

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

  const AreaContext m_ctx;
  const ApprovalKeyStore& m_approvalKeys;
  PendingAuths m_pendingAuths;
  AuthStore& m_auths;
};

// The refusal of an approval that the user's enrolled approval key did not sign.
inline constexpr std::string_view kApprovalNotVerified = "Approval not verified - wrong secret or passphrase";

// The user name form both the start and the approval require: a colon somewhere and the ending
// ".duvo".
bool validAuthUsername(std::string_view username);

}  // namespace orv42::web
