// The generation area: wallet and base mnemonics and identities, from a proof computed by the
// client or (legacy routes) from the secret sent in the request, with the store of base mnemonics.
#pragma once

#include <memory>

#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/transport/clock.h"
#include "internal/orv42/web/areas/generation/session_store.h"

namespace orv42::web {

struct ProofGenerateRequest;
struct ProofBaseMnemonicRequest;
struct IdentityFromMnemonicRequest;
struct GetBaseMnemonicRequest;
struct WebRequest;
struct IdentityRequest;
struct IdentityMnemonicRequest;

class GenerationArea final : public Area {
 public:
  GenerationArea(AreaContext context, SessionStore& sessions);
  void RegisterRoutes(RouteTable& routes) override;

  // Proof-based routes (JSON style).
  Response handleGenerateWithProof(const Request& request, ProofGenerateRequest& body);
  Response handleGetBaseMnemonicWithProof(const Request& request, ProofBaseMnemonicRequest& body);
  Response handleIdentityFromMnemonic(const Request& request, IdentityFromMnemonicRequest& body);
  // Legacy routes that receive the secret: JSON style ...
  Response handleGetBaseMnemonic(const Request& request, GetBaseMnemonicRequest& body);
  Response handleServerGenerate(const Request& request, WebRequest& body);
  // ... and plain style (every outcome 200).
  Response handleGenerate(const Request& request, WebRequest& body);
  Response handleIdentity(const Request& request, IdentityRequest& body);
  Response handleIdentityMnemonic(const Request& request, IdentityMnemonicRequest& body);

 private:
  void logSuccess(const Request& request);

  const AreaContext m_ctx;
  SessionStore& m_sessions;
};

}  // namespace orv42::web
