// The identity file area: save, load, list and delete encrypted identity files in
// ./data/identities for API clients holding the access token.
#pragma once

#include <memory>

#include "internal/orv42/core/identity_store.h"
#include "internal/orv42/web/frame/area.h"

namespace orv42::web {


inline constexpr std::string_view kIdentityStoreDir = "./data/identities";

class IdentityFilesArea final : public Area {
 public:
  // documents: where the sealed identities are kept; null: files in kIdentityStoreDir.
  explicit IdentityFilesArea(AreaContext context, std::shared_ptr<const core::IdentityDocuments> documents = nullptr)
      : m_ctx(std::move(context)), m_documents(std::move(documents)) {}
  void RegisterRoutes(RouteTable& routes) override;

  Response handleSaveIdentity(const Request& request);
  Response handleLoadIdentity(const Request& request);
  Response handleListIdentities(const Request& request);
  Response handleDeleteIdentity(const Request& request);

 private:
  support::Result<core::IdentityStore> store() const;

  const AreaContext m_ctx;
  const std::shared_ptr<const core::IdentityDocuments> m_documents;
};

}  // namespace orv42::web
