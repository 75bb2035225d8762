// The approval-key area: the operator's console enrols the approval key of an identity it derived
// from a base proof, tells whether an identity has one, and revokes one. The login-approval and verification areas read the same store.
#pragma once

#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/areas/approval_keys/approval_key_store.h"

namespace orv42::web {

class ApprovalKeysArea final : public Area {
 public:
  ApprovalKeysArea(AreaContext context, ApprovalKeyStore& keys) : m_ctx(std::move(context)), m_keys(keys) {}
  void RegisterRoutes(RouteTable& routes) override;

  Response handleEnroll(const Request& request);
  Response handleRevoke(const Request& request);
  Response handleStatus(const Request& request);

 private:
  void audit(std::string_view event, std::string_view message, std::string_view details) const;

  const AreaContext m_ctx;
  ApprovalKeyStore& m_keys;
};

}  // namespace orv42::web
