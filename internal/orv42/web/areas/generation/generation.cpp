// The generation area: wallet and base mnemonics and identities, from a proof computed by the
// client or (legacy routes) from the secret sent in the request.
#include "internal/orv42/web/areas/generation/generation.h"

#include <cstdint>
#include <string>

#include "internal/orv42/core/bip39.h"
#include "internal/orv42/core/identity.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/secret_text.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/settings/settings.h"
#include "internal/orv42/support/generation_mode.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/log.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/frame/proof_hex.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

}  // namespace

// The request bodies of the generation routes.
struct ProofGenerateRequest {
  // Held as a secret, and decoded straight into the holder. The handler checks the text, not
  // Decode.
  crypto::SecretString proof;
  std::int64_t mode = 0;
  std::int64_t wordCount = 0;
  support::Status Decode(std::string_view body) {
    return support::DecodeJSONObject(body, {{"proof", &proof.value}, {"mode", &mode}, {"wordCount", &wordCount}});
  }
};

struct ProofBaseMnemonicRequest {
  crypto::SecretString proof;
  support::Status Decode(std::string_view body) { return support::DecodeJSONObject(body, {{"proof", &proof.value}}); }
};

// The body carries no words: they come from the session that an earlier base-mnemonic request
// stored under the same access token.
struct IdentityFromMnemonicRequest {
  std::int64_t index = 0;
  support::Status Decode(std::string_view body) { return support::DecodeJSONObject(body, {{"index", &index}}); }
};

// A typed secret and passphrase become what every face derives from (NFKD; the secret trimmed).
support::Status canonicalised(support::Status decoded, crypto::SecretString& secret, crypto::SecretString& passphrase) {
  // Decoding has already run as an argument of the call, so the fields are filled by now. The
  // status is passed through unchanged, and a failed decode is still reported as failed.
  core::CanonicaliseSecret(secret.value);
  core::CanonicalisePassphrase(passphrase.value);
  return decoded;
}

// Used as it is by the base-mnemonic route, and as the base of the identity-mnemonic request
// below.
struct GetBaseMnemonicRequest {
  crypto::SecretString secret;
  crypto::SecretString passphrase;
  support::Status Decode(std::string_view body) {
    return canonicalised(
        support::DecodeJSONObject(body, {{"secret", &secret.value}, {"passphrase", &passphrase.value}}), secret,
        passphrase);
  }
};

// The same body and decoding under a type of its own, which the route and its handler are tied to.
struct IdentityMnemonicRequest : GetBaseMnemonicRequest {};

// Shared by /api/server/generate and /api/generate, which take the same body but differ in how
// they validate and reply.
struct WebRequest {
  crypto::SecretString secret;
  crypto::SecretString passphrase;
  std::int64_t mode = 0;
  std::int64_t wordCount = 0;
  support::Status Decode(std::string_view body) {
    return canonicalised(support::DecodeJSONObject(body, {{"secret", &secret.value},
                                                          {"passphrase", &passphrase.value},
                                                          {"mode", &mode},
                                                          {"wordCount", &wordCount}}),
                         secret, passphrase);
  }
};

// The index is called identityIndex in this body, while the session-based identity route reads
// index.
struct IdentityRequest {
  crypto::SecretString secret;
  crypto::SecretString passphrase;
  std::int64_t identityIndex = 0;
  support::Status Decode(std::string_view body) {
    return canonicalised(
        support::DecodeJSONObject(
            body, {{"secret", &secret.value}, {"passphrase", &passphrase.value}, {"identityIndex", &identityIndex}}),
        secret, passphrase);
  }
};

namespace {

std::string resultJSON(std::string_view mnemonic) {
  return JSONObjectWriter().String("result", mnemonic).Bool("success", true).Finish();
}

std::string successJSON() { return JSONObjectWriter().Bool("success", true).Finish(); }

// {"success":..., "result":..., "error":...} with empty texts left out.
std::string webResultJSON(bool success, std::string_view result, std::string_view error) {
  // With both texts empty and success true the reply is just {"success":true}, which
  // handleGetBaseMnemonic relies on to confirm without showing the words.
  JSONObjectWriter w;
  w.Bool("success", success);
  if (!result.empty()) w.String("result", result);
  if (!error.empty()) w.String("error", error);
  return w.Finish();
}

// A null identity marks failure, so success and the identity field cannot contradict each other.
std::string identityJSON(const core::DUVOIdentity* identity, std::string_view error) {
  JSONObjectWriter w;
  w.Bool("success", identity != nullptr);
  if (identity != nullptr) w.Raw("identity", identity->ToJSON());
  if (!error.empty()) w.String("error", error);
  return w.Finish();
}

// Plain-style replies: always 200, no content type chosen by the handler, so the text type that a
// client would sniff for JSON text is set.
Response plainStyle(std::string json) {
  Response r;
  r.status = 200;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(json);
  // The newline is part of the reply body, after the JSON text.
  r.body.push_back('\n');
  return r;
}

// The proof checks shared by the proof routes; on success the 32 decoded bytes.
std::variant<crypto::SecureBytes, Response> checkProof(const std::string& proof) {
  // The length is tested before the digits, so "zz" is answered as a wrong length and not as a
  // wrong format. What passes has two hex digits for each proof byte.
  if (proof.empty()) return JSONErrorReply(400, "Proof required");
  if (proof.size() != 2 * kProofBytes) return JSONErrorReply(400, "Invalid proof length");
  ProofHex decoded = DecodeProofHex(proof);
  if (!decoded) return JSONErrorReply(400, "Invalid proof format");
  return std::move(decoded.bytes);
}

// Identities carry the run's generation mode in their "mode" field.
support::GenerationMode identityMode() {
  // Any setting other than exactly "bip39" gives the own scheme.
  return settings::Settings().generationMode == "bip39" ? support::GenerationMode::Bip39 : support::GenerationMode::Orv42;
}

// The BIP-39 trace of --debug goes to standard output, as on the command line.
core::DebugSink bip39Debug() {
  // An empty sink is handed on when debugging is off, so the derivation gets nothing to write to.
  if (!settings::Settings().debug) return {};
  return [](std::string_view text) { support::WriteStdout(text); };
}

// Mode 0 is the own scheme, 1 is BIP-39.
support::Result<std::string> walletFromSecret(std::int64_t mode, const std::string& secret, const std::string& passphrase,
                                              std::int64_t wordCount) {
  // Every mode but 0 ends up in the BIP-39 branch, so callers must have refused anything other
  // than 0 and 1 beforehand.
  if (mode == 0) return core::DeriveWalletMnemonic(secret, passphrase, wordCount, 0);
  return core::DeriveBIP39Mnemonic(secret, passphrase, wordCount, bip39Debug());
}

// Shared by the two routes that store a base mnemonic. The refusal is counted as a cap in the
// metrics before the reply is made.
Response sessionsFullReply() {
  metrics::Refused(metrics::Refusal::Cap);
  return JSONErrorReply(503, "Too many sessions - please try again later");
}

}  // namespace

// The session store is kept by reference and must outlive the area.
GenerationArea::GenerationArea(AreaContext context, SessionStore& sessions)
    : m_ctx(std::move(context)), m_sessions(sessions) {}

void GenerationArea::RegisterRoutes(RouteTable& routes) {
  // Proofs turn into words by hashing (quick: answered on the I/O thread); the legacy routes run
  // Argon2id or PBKDF2 on the worker pool.
  auto json = [](std::string pattern, Placement placement) {
    // The values are given by position, so their order must follow the fields of RouteRule:
    // pattern, method, guard, style, placement.
    return RouteRule{std::move(pattern), "POST", Guard::Token, ReplyStyle::JSON, placement};
  };
  auto plain = [](std::string pattern) {
    // Every plain route derives from a typed secret, so the placement is fixed here and is not a
    // parameter.
    return RouteRule{std::move(pattern), "POST", Guard::Token, ReplyStyle::Plain, Placement::MemoryHard};
  };
  routes.AddDecoded<GetBaseMnemonicRequest>(json("/api/get-base-mnemonic", Placement::MemoryHard),
                                            [this](const Request& r, auto& b) { return handleGetBaseMnemonic(r, b); });
  routes.AddDecoded<WebRequest>(json("/api/server/generate", Placement::MemoryHard),
                                [this](const Request& r, auto& b) { return handleServerGenerate(r, b); });
  // The proof already is the entropy, so no slow key derivation is left to do and the route can
  // run inline.
  routes.AddDecoded<ProofGenerateRequest>(json("/api/generate-with-proof", Placement::Inline),
                                          [this](const Request& r, auto& b) { return handleGenerateWithProof(r, b); });
  routes.AddDecoded<ProofBaseMnemonicRequest>(
      json("/api/get-base-mnemonic-with-proof", Placement::Inline),
      [this](const Request& r, auto& b) { return handleGetBaseMnemonicWithProof(r, b); });
  routes.AddDecoded<IdentityFromMnemonicRequest>(
      json("/api/identity/from-mnemonic", Placement::Inline),
      [this](const Request& r, auto& b) { return handleIdentityFromMnemonic(r, b); });
  routes.AddDecoded<WebRequest>(plain("/api/generate"), [this](const Request& r, auto& b) { return handleGenerate(r, b); });
  routes.AddDecoded<IdentityRequest>(plain("/api/identity"),
                                     [this](const Request& r, auto& b) { return handleIdentity(r, b); });
  routes.AddDecoded<IdentityMnemonicRequest>(plain("/api/identity/mnemonic"),
                                             [this](const Request& r, auto& b) { return handleIdentityMnemonic(r, b); });
}

// The method and status are fixed texts: every route of this area is a POST, and handlers call
// this only once their work has succeeded.
void GenerationArea::logSuccess(const Request& request) {
  m_ctx.audit.LogAPIEvent(request.path, "POST", ClientAddress(request), 200);
}

// The client has done the slow derivation and sends its result, so the secret does not reach the
// server on this route. The proof is used directly as entropy.
Response GenerationArea::handleGenerateWithProof(const Request& request, ProofGenerateRequest& body) {
  auto checked = checkProof(body.proof.value);
  // The check gives either the bytes or a finished refusal, which is passed on as it is.
  if (auto* refused = std::get_if<Response>(&checked)) return *refused;
  // This refers into the variant above, which must stay alive and unchanged until the derivation
  // is done.
  const crypto::SecureBytes& bytes = std::get<crypto::SecureBytes>(checked);
  if (body.mode != 0 && body.mode != 1) return JSONErrorReply(400, "Invalid mode");
  // The word count is not checked here. A count that the derivation rejects comes back through its
  // error as a 500 with that message.
  support::Result<std::string> mnemonic = body.mode == 0 ? core::DeriveMnemonicFromEntropy(bytes, body.wordCount)
                                                         : core::DeriveBIP39MnemonicFromEntropy(bytes, body.wordCount);
  if (!mnemonic) return JSONErrorReply(500, mnemonic.error().message());
  Response r = sendAPIResponse(200, resultJSON(*mnemonic));
  // The reply has been built from the words by now, so the local copy can be wiped. Wiping earlier
  // would empty the answer.
  crypto::WipeString(*mnemonic);
  logSuccess(request);
  return r;
}

Response GenerationArea::handleGetBaseMnemonicWithProof(const Request& request, ProofBaseMnemonicRequest& body) {
  auto checked = checkProof(body.proof.value);
  if (auto* refused = std::get_if<Response>(&checked)) return *refused;
  // Nine words is the length that handleIdentityFromMnemonic insists on when it loads them; the
  // two numbers must change together.
  support::Result<std::string> mnemonic = core::DeriveMnemonicFromEntropy(std::get<crypto::SecureBytes>(checked), 9);
  if (!mnemonic) return JSONErrorReply(500, mnemonic.error().message());
  // The words are moved into the store under the caller's token and do not appear in the reply. An
  // error means that the store failed, while false means that there was no room for another
  // session.
  support::Result<bool> stored = m_sessions.Store(PresentedToken(request), std::move(*mnemonic));
  if (!stored) return StoreUnavailableReply();
  if (!*stored) return sessionsFullReply();
  logSuccess(request);
  return sendAPIResponse(200, successJSON());
}

// Second step after a base-mnemonic request: it loads the nine words kept for this token and
// derives the identity at the given index, so the client need not send the secret again.
Response GenerationArea::handleIdentityFromMnemonic(const Request& request, IdentityFromMnemonicRequest& body) {
  support::Result<std::optional<std::string>> loaded = m_sessions.Load(PresentedToken(request));
  if (!loaded) return StoreUnavailableReply();
  std::optional<std::string>& stored = *loaded;
  // A session that was never stored and one that has run out look alike here; in both cases the
  // client has to start over.
  if (!stored) return JSONErrorReply(401, "Session expired - please regenerate identity");
  std::vector<std::string> words;
  // The split yields views into the stored text, so each word is copied before that text is wiped
  // on the next line.
  for (std::string_view w : crypto::SplitFields(*stored)) words.emplace_back(w);
  crypto::WipeString(*stored);
  // Every return below this point must call this first, because the words now live in strings of
  // their own.
  const auto wipeWords = [&words] {
    for (std::string& w : words) crypto::WipeString(w);
  };
  if (words.size() != 9) {
    wipeWords();
    return JSONErrorReply(500, "Stored mnemonic is invalid");
  }
  // Both ends are allowed: 1 and 9999999 pass, 0 and 10000000 are refused.
  if (body.index < 1 || body.index > 9999999) {
    wipeWords();
    return JSONErrorReply(400, "Index must be between 1 and 9999999");
  }
  support::Result<core::DUVOIdentity> identity = core::DeriveIdentityFromMnemonic(words, body.index, identityMode());
  // The wipe stands before the error check so that it covers failure and success alike.
  wipeWords();
  if (!identity) return JSONErrorReply(500, identity.error().message());
  logSuccess(request);
  // The identity is JSON already, so it goes in raw; as a string it would be quoted a second time.
  return sendAPIResponse(200, JSONObjectWriter().Raw("identity", identity->ToJSON()).Bool("success", true).Finish());
}

// Legacy counterpart of handleGetBaseMnemonicWithProof: the server derives the base mnemonic
// itself and keeps it for handleIdentityFromMnemonic. The reply only confirms.
Response GenerationArea::handleGetBaseMnemonic(const Request& request, GetBaseMnemonicRequest& body) {
  // The secret was trimmed on decoding, so blanks around it do not count: five letters with three
  // spaces on each side are refused.
  if (body.secret.value.size() < 8) return JSONErrorReply(400, "Secret must be at least 8 characters");
  support::Result<std::string> mnemonic = core::DeriveBaseIdentityMnemonic(body.secret.value, body.passphrase.value);
  if (!mnemonic) return JSONErrorReply(500, mnemonic.error().message());
  support::Result<bool> stored = m_sessions.Store(PresentedToken(request), std::move(*mnemonic));
  if (!stored) return StoreUnavailableReply();
  if (!*stored) return sessionsFullReply();
  logSuccess(request);
  return sendAPIResponse(200, webResultJSON(true, "", ""));
}

// The JSON-style twin of handleGenerate: failures carry their own status codes, and the secret is
// held to a plain length check.
Response GenerationArea::handleServerGenerate(const Request& request, WebRequest& body) {
  if (body.secret.value.size() < 8) return JSONErrorReply(400, "Secret must be at least 8 characters");
  // This has to come before walletFromSecret, which treats every mode other than 0 as BIP-39.
  if (body.mode != 0 && body.mode != 1) return JSONErrorReply(400, "Invalid mode");
  support::Result<std::string> mnemonic =
      walletFromSecret(body.mode, body.secret.value, body.passphrase.value, body.wordCount);
  if (!mnemonic) return JSONErrorReply(500, mnemonic.error().message());
  Response r = sendAPIResponse(200, webResultJSON(true, *mnemonic, ""));
  crypto::WipeString(*mnemonic);
  logSuccess(request);
  return r;
}

// Failures are told apart by success and error in the body, since the status is 200 throughout.
// The secret goes through ValidateSecret, whose message is handed to the client.
Response GenerationArea::handleGenerate(const Request& request, WebRequest& body) {
  if (support::Status valid = core::ValidateSecret(body.secret.value); !valid) {
    return plainStyle(webResultJSON(false, "", valid.error().message()));
  }
  if (body.mode != 0 && body.mode != 1) return plainStyle(webResultJSON(false, "", "Invalid mode"));
  support::Result<std::string> mnemonic =
      walletFromSecret(body.mode, body.secret.value, body.passphrase.value, body.wordCount);
  if (!mnemonic) return plainStyle(webResultJSON(false, "", mnemonic.error().message()));
  Response r = plainStyle(webResultJSON(true, *mnemonic, ""));
  // The reply already holds its own text, so wiping the local words does not affect it.
  crypto::WipeString(*mnemonic);
  logSuccess(request);
  return r;
}

// Derives the identity from the secret in a single request, with no session before or after it.
Response GenerationArea::handleIdentity(const Request& request, IdentityRequest& body) {
  if (support::Status valid = core::ValidateSecret(body.secret.value); !valid) {
    return plainStyle(identityJSON(nullptr, valid.error().message()));
  }
  if (body.identityIndex < 1 || body.identityIndex > 9999999) {
    return plainStyle(identityJSON(nullptr, "Identity index must be between 1 and 9999999"));
  }
  support::Result<core::DUVOIdentity> identity =
      core::DeriveDUVOIdentity(body.secret.value, body.passphrase.value, body.identityIndex, identityMode());
  if (!identity) return plainStyle(identityJSON(nullptr, identity.error().message()));
  logSuccess(request);
  // The pointer is used only while the reply is being built, when the local identity still exists.
  return plainStyle(identityJSON(&*identity, ""));
}

Response GenerationArea::handleIdentityMnemonic(const Request& request, IdentityMnemonicRequest& body) {
  if (support::Status valid = core::ValidateSecret(body.secret.value); !valid) {
    return plainStyle(webResultJSON(false, "", valid.error().message()));
  }
  // The body has no index, so the derivation is given a fixed 1 as its last argument.
  support::Result<std::string> mnemonic = core::DeriveIdentityMnemonic(body.secret.value, body.passphrase.value, 1);
  if (!mnemonic) return plainStyle(webResultJSON(false, "", mnemonic.error().message()));
  Response r = plainStyle(webResultJSON(true, *mnemonic, ""));
  crypto::WipeString(*mnemonic);
  logSuccess(request);
  return r;
}

}  // namespace orv42::web
