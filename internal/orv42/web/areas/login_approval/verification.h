// The verification area: the link a person opens to approve a login. A GET renders the
// verification page; a POST approves with the master secret itself (the service derives the
// pepper and tells the login server). Works on the login-approval area's pending authentications.
#pragma once

#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/stores/enrolled_keys.h"
#include "internal/orv42/web/areas/login_approval/pending_auths.h"

namespace orv42::web {


class VerificationArea final : public Area {
 public:
  VerificationArea(AreaContext context, AuthStore& auths, const ApprovalKeyStore& approvalKeys)
      : m_ctx(std::move(context)), m_auths(auths), m_approvalKeys(approvalKeys) {}
  void RegisterRoutes(RouteTable& routes) override;

  void handleVerify(const Request& request, Responder respond);
  // The page and the approval by secret for the pending login the link names (its user checked).
  Response handleVerifyGet(const Request& request, const PendingLogin& entry);
  void handleVerifyPost(const Request& request, const PendingLogin& entry, Responder respond);

 private:
  // Where a request's work runs: an approval by secret for a pending login of the named user on the
  // memory-hard pool, everything else at once.
  Placement approvalPlacement(const Request& request) const;
  void audit(std::string_view event, std::string_view message, std::string_view details) const;
  void refusal(std::string_view event, std::string_view message, std::string_view details) const;
  // 503 "Store unavailable" (a page or a JSON error), with its audit line (folded like a refusal: while
  // the store is away every request brings one).
  Response storeFailed(const support::Error& error, bool page) const;

  const AreaContext m_ctx;
  AuthStore& m_auths;
  const ApprovalKeyStore& m_approvalKeys;
};

}  // namespace orv42::web
