// The generation API: wallet and base mnemonics and identities, from a proof computed by the
// client or (legacy routes) from the secret sent in the request.
#include <cstdint>
#include <string>

#include "internal/orv42/core/bip39.h"
#include "internal/orv42/core/identity.h"
#include "internal/orv42/core/mnemonic.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/unicode.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/web/server.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

// A secret decoded from a request body, overwritten when the request is done.
struct RequestSecret {
  std::string value;
  // Runs on each way out of a handler, so the early error returns need no wipe of their own.
  ~RequestSecret() { crypto::WipeString(value); }
};

// The body of the secret-based wallet routes.
struct WebRequest {
  RequestSecret secret;
  std::string passphrase;
  std::int64_t mode = 0;
  std::int64_t wordCount = 0;

  // The secret is decoded straight into the wiping holder, so this struct keeps no second copy of
  // it.
  support::Status Decode(std::string_view body) {
    return support::DecodeJSONObject(
        body, {{"secret", &secret.value}, {"passphrase", &passphrase}, {"mode", &mode}, {"wordCount", &wordCount}});
  }
};

std::string resultMap(std::string_view mnemonic) {
  return JSONObjectWriter().String("result", mnemonic).Bool("success", true).Finish();
}

std::string successMap() { return JSONObjectWriter().Bool("success", true).Finish(); }

// {"success":..., "result":..., "error":...} with empty texts left out.
std::string webResponse(bool success, std::string_view result, std::string_view error) {
  // For example (true, "", "") gives just {"success":true}, and (false, "", "Invalid mode") gives
  // success and error without a result.
  JSONObjectWriter w;
  w.Bool("success", success);
  if (!result.empty()) w.String("result", result);
  if (!error.empty()) w.String("error", error);
  return w.Finish();
}

// Success follows from the pointer alone: null means failure, and the caller then passes the error
// text.
std::string identityResponse(const core::DUVOIdentity* identity, std::string_view error) {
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
  r.body.push_back('\n');
  return r;
}

Response methodNotAllowedJSON() { return JSONErrorReply(405, "Method not allowed"); }
// A wrong method is the one case in which the plain-style routes answer with an error status;
// their other failures go out as 200 with success false.
Response methodNotAllowedPlain() { return PlainTextReply(405, "Method not allowed"); }

// The proof checks shared by the proof routes; on success the 32 decoded bytes.
std::variant<crypto::SecureBytes, Response> checkProof(const std::string& proof) {
  if (proof.empty()) return JSONErrorReply(400, "Proof required");
  // 64 hex digits make exactly 32 bytes. Because the length is checked before decoding, the
  // derivations never get a shorter or longer proof.
  if (proof.size() != 64) return JSONErrorReply(400, "Invalid proof length");
  std::optional<std::vector<std::uint8_t>> bytes = support::HexDecode(proof);
  if (!bytes) return JSONErrorReply(400, "Invalid proof format");
  // The decoder returns an ordinary vector, so the bytes are copied into the secure container
  // first and the vector is overwritten afterwards.
  crypto::SecureBytes out(bytes->begin(), bytes->end());
  crypto::Wipe(*bytes);
  return out;
}

// Mode 0 is the own scheme, 1 is BIP-39.
support::Result<std::string> walletFromSecret(std::int64_t mode, const std::string& secret, const std::string& passphrase,
                                              std::int64_t wordCount) {
  // Callers must have refused modes other than 0 and 1 already: here a 2 would be treated as
  // BIP-39.
  if (mode == 0) return core::DeriveWalletMnemonic(secret, passphrase, wordCount, 0);
  return core::DeriveBIP39Mnemonic(secret, passphrase, wordCount);
}

}  // namespace

// Turns a client-computed proof into a wallet mnemonic without seeing the secret. The checks run
// from cheap to costly: method, JSON, proof, mode, and only then the derivation. Bad input gets
// 400, a failed derivation 500.
Response Server::handleGenerateWithProof(const Request& request) {
  if (request.method != "POST") return methodNotAllowedJSON();
  std::string proof;
  std::int64_t mode = 0, wordCount = 0;
  if (!support::DecodeJSONObject(request.body, {{"proof", &proof}, {"mode", &mode}, {"wordCount", &wordCount}})) {
    return JSONErrorReply(400, "Invalid request");
  }
  auto checked = checkProof(proof);
  if (auto* refused = std::get_if<Response>(&checked)) return *refused;
  // A reference into checked, not a copy, so checked has to stay in place until the derivation is
  // done.
  const crypto::SecureBytes& bytes = std::get<crypto::SecureBytes>(checked);
  if (mode != 0 && mode != 1) return JSONErrorReply(400, "Invalid mode");
  // The word count is not checked here; if the derivation refuses it, its message goes out with
  // status 500.
  support::Result<std::string> mnemonic =
      mode == 0 ? core::DeriveMnemonicFromEntropy(bytes, wordCount) : core::DeriveBIP39MnemonicFromEntropy(bytes, wordCount);
  if (!mnemonic) return JSONErrorReply(500, mnemonic.error().message());
  // The reply is built before the wipe, because it needs the mnemonic's text.
  Response r = sendAPIResponse(200, resultMap(*mnemonic));
  crypto::WipeString(*mnemonic);
  logSuccess(request);
  return r;
}

// First step of the two-step identity flow. The mnemonic is not returned but put in the session
// store, and the client learns only that it worked. handleIdentityFromMnemonic then uses it for as
// many indexes as the client asks for while the session lasts.
Response Server::handleGetBaseMnemonicWithProof(const Request& request) {
  if (request.method != "POST") return methodNotAllowedJSON();
  std::string proof;
  if (!support::DecodeJSONObject(request.body, {{"proof", &proof}})) return JSONErrorReply(400, "Invalid request");
  auto checked = checkProof(proof);
  if (auto* refused = std::get_if<Response>(&checked)) return *refused;
  // The 9 must agree with the word count that handleIdentityFromMnemonic demands of the stored
  // text.
  support::Result<std::string> mnemonic = core::DeriveMnemonicFromEntropy(std::get<crypto::SecureBytes>(checked), 9);
  if (!mnemonic) return JSONErrorReply(500, mnemonic.error().message());
  // The session is keyed by the token in the query, so the follow-up request must carry the same
  // token.
  m_sessions->Store(request.Query("token"), std::move(*mnemonic));
  logSuccess(request);
  return sendAPIResponse(200, successMap());
}

// Second step: loads the mnemonic stored under the request's token and derives the identity at the
// given index from it. The session is looked up before the index is checked, so a bad index
// without a session gets 401, not 400.
Response Server::handleIdentityFromMnemonic(const Request& request) {
  if (request.method != "POST") return methodNotAllowedJSON();
  std::int64_t index = 0;
  if (!support::DecodeJSONObject(request.body, {{"index", &index}})) return JSONErrorReply(400, "Invalid request");
  std::optional<std::string> stored = m_sessions->Load(request.Query("token"));
  if (!stored) return JSONErrorReply(401, "Session expired - please regenerate identity");
  std::vector<std::string> words;
  // Each word is copied into a string of its own, since the fields are views and the text they
  // come from is wiped next.
  for (std::string_view w : crypto::SplitFields(*stored)) words.emplace_back(w);
  crypto::WipeString(*stored);
  if (words.size() != 9) return JSONErrorReply(500, "Stored mnemonic is invalid");
  // Both ends are allowed: 1 and 9999999 pass, 0 and 10000000 are refused.
  if (index < 1 || index > 9999999) return JSONErrorReply(400, "Index must be between 1 and 9999999");
  support::Result<core::DUVOIdentity> identity = core::DeriveIdentityFromMnemonic(words, index);
  // Wiped before the result is examined, so that a failed derivation leaves no words behind
  // either.
  for (std::string& w : words) crypto::WipeString(w);
  if (!identity) return JSONErrorReply(500, identity.error().message());
  logSuccess(request);
  return sendAPIResponse(200, JSONObjectWriter().Raw("identity", identity->ToJSON()).Bool("success", true).Finish());
}

// The legacy way into the same session flow: the base mnemonic comes from the secret itself
// instead of a proof, but is stored under the token in the same way and is not sent back.
Response Server::handleGetBaseMnemonic(const Request& request) {
  if (request.method != "POST") return methodNotAllowedJSON();
  RequestSecret secret;
  std::string passphrase;
  if (!support::DecodeJSONObject(request.body, {{"secret", &secret.value}, {"passphrase", &passphrase}})) {
    return JSONErrorReply(400, "Invalid request");
  }
  if (secret.value.size() < 8) return JSONErrorReply(400, "Secret must be at least 8 characters");
  support::Result<std::string> mnemonic = core::DeriveBaseIdentityMnemonic(secret.value, passphrase);
  if (!mnemonic) return JSONErrorReply(500, mnemonic.error().message());
  // Overwrites the secret as soon as it is no longer needed; on the error paths the holder's
  // destructor does it.
  crypto::WipeString(secret.value);
  m_sessions->Store(request.Query("token"), std::move(*mnemonic));
  logSuccess(request);
  return sendAPIResponse(200, webResponse(true, "", ""));
}

// Wallet mnemonic straight from the secret, with JSON error replies and real status codes.
// handleGenerate does the same derivation but answers in the plain style.
Response Server::handleServerGenerate(const Request& request) {
  if (request.method != "POST") return methodNotAllowedJSON();
  WebRequest req;
  if (!req.Decode(request.body)) return JSONErrorReply(400, "Invalid request");
  // A reference, so that the secret remains in the one string that is wiped.
  RequestSecret& secret = req.secret;
  const std::string& passphrase = req.passphrase;
  const std::int64_t mode = req.mode, wordCount = req.wordCount;
  if (secret.value.size() < 8) return JSONErrorReply(400, "Secret must be at least 8 characters");
  if (mode != 0 && mode != 1) return JSONErrorReply(400, "Invalid mode");
  support::Result<std::string> mnemonic = walletFromSecret(mode, secret.value, passphrase, wordCount);
  if (!mnemonic) return JSONErrorReply(500, mnemonic.error().message());
  crypto::WipeString(secret.value);
  Response r = sendAPIResponse(200, webResponse(true, *mnemonic, ""));
  crypto::WipeString(*mnemonic);
  logSuccess(request);
  return r;
}

// Differs from handleServerGenerate in two ways: the secret is judged by core::ValidateSecret
// instead of a bare length check, and failures after the method check go out with status 200.
// Clients must read the success field, not the status.
Response Server::handleGenerate(const Request& request) {
  if (request.method != "POST") return methodNotAllowedPlain();
  WebRequest req;
  if (!req.Decode(request.body)) return plainStyle(webResponse(false, "", "Invalid request"));
  RequestSecret& secret = req.secret;
  const std::string& passphrase = req.passphrase;
  const std::int64_t mode = req.mode, wordCount = req.wordCount;
  if (support::Status valid = core::ValidateSecret(secret.value); !valid) {
    return plainStyle(webResponse(false, "", valid.error().message()));
  }
  if (mode != 0 && mode != 1) return plainStyle(webResponse(false, "", "Invalid mode"));
  support::Result<std::string> mnemonic = walletFromSecret(mode, secret.value, passphrase, wordCount);
  if (!mnemonic) return plainStyle(webResponse(false, "", mnemonic.error().message()));
  Response r = plainStyle(webResponse(true, *mnemonic, ""));
  crypto::WipeString(*mnemonic);
  logSuccess(request);
  return r;
}

// Derives one identity directly from the secret, without a session. The secret is validated before
// the index, so when both are bad the client hears about the secret.
Response Server::handleIdentity(const Request& request) {
  if (request.method != "POST") return methodNotAllowedPlain();
  RequestSecret secret;
  std::string passphrase;
  std::int64_t index = 0;
  if (!support::DecodeJSONObject(request.body,
                                 {{"secret", &secret.value}, {"passphrase", &passphrase}, {"identityIndex", &index}})) {
    return plainStyle(identityResponse(nullptr, "Invalid request"));
  }
  if (support::Status valid = core::ValidateSecret(secret.value); !valid) {
    return plainStyle(identityResponse(nullptr, valid.error().message()));
  }
  if (index < 1 || index > 9999999) {
    return plainStyle(identityResponse(nullptr, "Identity index must be between 1 and 9999999"));
  }
  support::Result<core::DUVOIdentity> identity = core::DeriveDUVOIdentity(secret.value, passphrase, index);
  if (!identity) return plainStyle(identityResponse(nullptr, identity.error().message()));
  logSuccess(request);
  return plainStyle(identityResponse(&*identity, ""));
}

// Unlike handleGetBaseMnemonic, this returns the mnemonic in the reply and stores nothing in a
// session.
Response Server::handleIdentityMnemonic(const Request& request) {
  if (request.method != "POST") return methodNotAllowedPlain();
  RequestSecret secret;
  std::string passphrase;
  if (!support::DecodeJSONObject(request.body, {{"secret", &secret.value}, {"passphrase", &passphrase}})) {
    return plainStyle(webResponse(false, "", "Invalid request"));
  }
  if (support::Status valid = core::ValidateSecret(secret.value); !valid) {
    return plainStyle(webResponse(false, "", valid.error().message()));
  }
  support::Result<std::string> mnemonic = core::DeriveIdentityMnemonic(secret.value, passphrase, 1);
  if (!mnemonic) return plainStyle(webResponse(false, "", mnemonic.error().message()));
  Response r = plainStyle(webResponse(true, *mnemonic, ""));
  // The reply already holds its own copy of the text, so the local one can be overwritten.
  crypto::WipeString(*mnemonic);
  logSuccess(request);
  return r;
}

}  // namespace orv42::web
