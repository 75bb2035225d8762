// The identity registration area: registration (from a proof or from a secret), look-up, revocation,
// the server and user checks, and the registration pages.
#include "internal/orv42/web/areas/identity_registration/identity_registration.h"

#include <cstdio>
#include <kainjow/mustache.hpp>

#include "internal/orv42/core/proof.h"
#include "internal/orv42/core/secret_text.h"
#include "internal/orv42/core/server_keys.h"
#include "internal/orv42/core/wordlist.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/log.h"
#include "internal/orv42/web/stores/auth_store.h"
#include "internal/orv42/web/stores/server_setups.h"
#include "internal/orv42/web/stores/token_records.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/frame/proof_hex.h"
#include "internal/orv42/web/transport/redact.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

// fmt must hold exactly two %lld, which is why both values are cast to long long. Text beyond 95
// characters would be cut, still terminated, so a longer message needs a larger buffer.
std::string format(const char* fmt, std::int64_t a, std::int64_t b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(a), static_cast<long long>(b));
  return buf;
}

// width is a minimum, filled with zeros: padded(7, 3) gives "007", while padded(1234, 3) keeps all
// its digits and gives "1234".
std::string padded(std::int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  return buf;
}

std::int64_t unixNow() { return support::WallTime::Now().seconds; }

// The type and range checks both registration roads share; empty when they pass.
std::string rangeError(const RegisterIdentityRequest& req) {
  // A user is judged by Index alone and a server by DeviceID alone; the other number is ignored.
  // Both bounds are themselves allowed.
  if (req.Type == "user") {
    if (req.Index < kUserIndexMin || req.Index > kUserIndexMax) {
      return format("User index must be between %lld and %lld", kUserIndexMin, kUserIndexMax);
    }
  } else if (req.Type == "server") {
    if (req.DeviceID < kDeviceIDMin || req.DeviceID > kDeviceIDMax) {
      return format("Device ID must be between %lld and %lld", kDeviceIDMin, kDeviceIDMax);
    }
  } else {
    // Since any other type stops here, callers that got an empty answer may treat "not a user" as
    // "server", as both registration roads do in their else branches.
    return "Type must be 'user' or 'server'";
  }
  return {};
}

// A server's record in the token database: its public names, registered now, expiring in 24 hours,
// with a fresh bootstrap token. The caller adds the key material.
ServerRegistration newRegistration(const core::Identity& identity, WallTime now) {
  ServerRegistration reg;
  reg.ServerID = identity.ServerID;
  reg.Fingerprint = identity.Fingerprint;
  reg.DeviceName = identity.DeviceName;
  reg.RegisteredAt = now;
  reg.LastSeen = now;
  // Both deadlines count from the one now handed in, so the registration and its bootstrap token
  // start at the same instant even if the clock moves on while the record is filled.
  reg.ExpiresAt = now.Plus(kRegistrationLifetime);
  reg.BootstrapToken = generateBootstrapToken();
  reg.TokenExpiresAt = now.Plus(kBootstrapTokenLifetime);
  return reg;
}

// What a waiting server is told: its public names (the proof road adds its public keys).
std::shared_ptr<core::ServerSetupResult> setupResult(const core::Identity& identity) {
  // Success is set without any check, so this is to be called only once the token record has been
  // saved, as both roads do.
  auto result = std::make_shared<core::ServerSetupResult>();
  result->Success = true;
  result->ServerID = identity.ServerID;
  result->Fingerprint = identity.Fingerprint;
  result->DeviceName = identity.DeviceName;
  return result;
}

// Whole seconds left before the deadline, rounded up: the registration page counts down from it and
// says "expired" only once the deadline has passed.
std::int64_t secondsLeft(std::int64_t millisecondsLeft) {
  // A deadline reached or passed gives 0. Above that the division rounds up: 1 ms gives (1 + 999)
  // / 1000 = 1, 1000 ms gives 1 and 1001 ms gives 2, so 0 is never shown while time remains.
  if (millisecondsLeft <= 0) return 0;
  return (millisecondsLeft + 999) / 1000;
}

// Why the registration link's token cannot register, as the page says it from the start; empty when
// it can. The access token registers anything; a set-up's registration token (setup: the code's
// pending set-up, null for a login code) registers with its own code until its first success.
std::string registrationTokenProblem(std::string_view presented, bool accessToken, const SetupSnapshot* setup) {
  if (accessToken) return {};
  // The page shows the whole sentence, while the log takes only the part before " - "; a new
  // message should keep that separator if its advice is not to be logged.
  if (presented.empty()) return "Missing registration token - please restart setup";
  // The spent flag is looked at only after the token has matched, so a caller with a wrong token
  // hears "invalid" and does not learn whether the right one was used. With a null setup no
  // registration token can match.
  if (setup != nullptr && crypto::ConstantTimeEquals(setup->RegistrationToken, presented)) {
    if (setup->TokenSpent) return "Registration token already used - please restart setup";
    return {};
  }
  return "Invalid registration token - please restart setup";
}

// Both roads end here. The identity goes in as raw JSON, so it is a nested object and not a quoted
// string, and its fingerprint is repeated beside it at the top level.
Response registeredReply(const core::Identity& identity) {
  JSONObjectWriter w;
  w.Bool("success", true).Raw("identity", identity.ToJSON()).String("fingerprint", identity.Fingerprint);
  return sendAPIResponse(200, w.Finish());
}

}  // namespace

// Fields are written straight into the record, so after a failed decode some of them may be
// filled; the returned status must be checked before the record is used, as handleRegisterIdentity
// does.
support::Status RegisterIdentityRequest::Decode(std::string_view body) {
  support::Status decoded = support::DecodeJSONObject(body, {{"code", &Code},
                                                             {"proof", &Proof.value},
                                                             {"master_secret", &MasterSecret.value},
                                                             {"passphrase", &Passphrase.value},
                                                             {"identity_index", &Index},
                                                             {"device_id", &DeviceID},
                                                             {"version", &Version},
                                                             {"type", &Type},
                                                             {"server_id", &ServerID},
                                                             {"username", &Username},
                                                             {"fingerprint", &Fingerprint}});
  // Brought to canonical form once, here, so that validation and derivation work on the same text.
  // This also runs after a failed decode, whose status is kept and returned afterwards.
  core::CanonicaliseSecret(MasterSecret.value);
  core::CanonicalisePassphrase(Passphrase.value);
  return decoded;
}

void IdentityRegistrationArea::RegisterRoutes(RouteTable& routes) {
  // Registration derives keys (a Dilithium key pair, or a memory-hard identity from a secret). Its credential may be a
  // registration token scoped to the code in its body, so the frame's guard is not used: the credential is checked
  // before the work is queued (where the store may be asked); other methods are refused after that check. The body is
  // decoded once, on arrival, and the credential, the placement and the handler share the record.
  routes.AddWithBody<RegisterIdentityRequest>(
      {.pattern = "/api/identity/register", .placement = Placement::MemoryHard},
      {.credential = [this](const Request& r, const RegistrationBody& body) { return authorized(r, body); },
       .placeBy =
           [](const Request&, const RegistrationBody& body) {
             // The proof road derives keys by SHAKE256 and then waits for the token file: it runs beside the
             // saves, so that registrations arriving together share one. The secret road is memory-hard.
             const bool byProof = body && !body.body.Proof.value.empty();
             // The choice has to follow the handler's order: a body with both a proof and a master
             // secret takes the proof road there, so it is placed with Files here. A body that did
             // not decode goes to MemoryHard and is refused by the handler.
             return byProof ? Placement::Files : Placement::MemoryHard;
           },
       .handler = [this](const Request& r, RegistrationBody& body) { return handleRegisterIdentity(r, body); }});
  routes.Add({.pattern = "/api/identity/get", .method = "POST", .guard = Guard::Token},
             [this](const Request& r) { return handleGetIdentity(r); });
  routes.Add({.pattern = "/api/identity/revoke", .guard = Guard::Token},
             [this](const Request& r) { return handleRevokeIdentity(r); });
  routes.Add({.pattern = "/api/server/auth", .method = "POST"},
             [this](const Request& r) { return handleServerAuth(r); });
  routes.Add({.pattern = "/api/user/auth", .method = "POST"}, [this](const Request& r) { return handleUserAuth(r); });
  // The pages name no guard because renderRegisterPage judges the token itself: a refused one
  // still gets the page, with status 401 and the reason on it.
  routes.Add({.pattern = "/register-identity"}, [this](const Request& r) { return handleIdentityRegisterPage(r); });
  routes.Add({.pattern = "/register-server"}, [this](const Request& r) { return handleServerRegisterPage(r); });
}

void IdentityRegistrationArea::audit(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogSystemEvent(event, message, details);
}

void IdentityRegistrationArea::refusal(std::string_view event, std::string_view message,
                                       std::string_view details) const {
  m_ctx.audit.LogRefusal(event, message, details);
}

// Returns the set-up code whose token this request could use, or an empty string. Only the shape
// of the request is examined; the token is not compared with anything, so a non-empty answer
// grants nothing until registrationTokenCode or ClaimRegistrationToken has checked it.
std::string IdentityRegistrationArea::registrationTokenRoad(const Request& request, const RegistrationBody& body) {
  if (PresentedToken(request).empty() || !body) return {};
  // A registration token registers a server with its own setup code by the proof road, where the
  // server ID follows from the proof: the secret road, which names its server ID, is the
  // operator's.
  const RegisterIdentityRequest& req = body.body;
  if (req.Code.empty() || req.Type != "server" || req.Proof.value.empty()) return {};
  return req.Code;
}

// There are three outcomes: an error when the store cannot tell, an empty string when the token
// does not fit, and the code when it does. This only reads the set-up and claims nothing, so the
// answer may be out of date by the time a worker takes the request.
support::Result<std::string> IdentityRegistrationArea::registrationTokenCode(const Request& request,
                                                                             const RegistrationBody& body) const {
  std::string code = registrationTokenRoad(request, body);
  if (code.empty()) return code;
  TRY_ASSIGN(std::optional<SetupSnapshot> entry, m_setups.Load(code));
  // An unknown, expired or spent set-up gives the same empty answer as a wrong token, so the
  // caller cannot tell these cases apart.
  if (!entry || entry->Expired || entry->TokenSpent) return std::string();
  if (!crypto::ConstantTimeEquals(entry->RegistrationToken, PresentedToken(request))) return std::string();
  return code;
}

// Decides only whether the request may be queued; handleRegisterIdentity checks the credential
// again before it does any work. The access token is tried first, so its holder costs no set-up
// look-up.
bool IdentityRegistrationArea::authorized(const Request& request, const RegistrationBody& body) const {
  if (m_ctx.guard.hasValidToken(request)) return true;
  // A store that cannot tell lets the request through to the handler, which asks again and answers
  // that the store is away.
  support::Result<std::string> code = registrationTokenCode(request, body);
  return !code || !code->empty();
}

// The store's own error text goes to the log alone; the client gets the common unavailable reply.
Response IdentityRegistrationArea::storeFailed(const support::Error& error) const {
  refusal("IDENTITY_STORE_ERROR", "Store unavailable", error.message());
  return StoreUnavailableReply();
}

Response IdentityRegistrationArea::tokenSaveFailed(const std::string& serverID, const support::Error& error) const {
  // The shared store away (a failover under way) is the store's 503, which a client retries; a token
  // file that could not be written is this server's fault.
  if (error.kind() == support::ErrorKind::Unavailable) return storeFailed(error);
  audit("SERVER_REGISTER_ERROR", "Could not save the token file", "server=" + serverID + ", error=" + error.message());
  return JSONErrorReply(500, "Could not save the token file");
}

Response IdentityRegistrationArea::handleRegisterIdentity(const Request& request, const RegistrationBody& body) {
  // Checked again here: the token may have been spent while this request waited for a worker. A
  // registration token is held by one registration at a time and spent by its first success; the
  // claim checks the token, the set-up's deadline and its use in one step.
  std::string scoped;
  // For a holder of the access token scoped stays empty, which later tells Release that there is
  // no claim to give back.
  if (!m_ctx.guard.hasValidToken(request)) {
    scoped = registrationTokenRoad(request, body);
    if (scoped.empty()) return m_ctx.guard.Refuse(request);
    // The claim makes a second request with the same token fail while this one runs. A store error
    // is answered as unavailable here, where authorized() let it pass; a false claim gets the
    // guard's ordinary refusal.
    support::Result<bool> claimed = m_setups.ClaimRegistrationToken(scoped, PresentedToken(request));
    if (!claimed) return storeFailed(claimed.error());
    if (!*claimed) return m_ctx.guard.Refuse(request);
  }
  // Release refers to this flag and to scoped, so both must be declared before it: locals are
  // destroyed in reverse order, and the destructor reads them on the way out.
  bool registered = false;
  struct Release {
    SetupStore& setups;
    const std::string& code;
    const bool& spent;
    ~Release() {
      // Runs on each way out after the claim, the 405 and 400 replies included. With spent false
      // the token is given back for another try; with spent true it is used up.
      if (!code.empty()) setups.ReleaseRegistrationToken(code, spent);
    }
  } release{m_setups, scoped, registered};
  // Comes after the claim, so the Release guard has to stand above this line; otherwise a wrong
  // method would leave the token held.
  if (request.method != "POST") return JSONErrorReply(405, "Method not allowed");
  if (!body) {
    refusal("IDENTITY_REGISTER_ERROR", "Invalid request", body.status.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  const RegisterIdentityRequest& req = body.body;
  Response r;
  // A proof wins when both credentials are sent, and the master secret is then ignored.
  if (!req.Proof.value.empty()) {
    r = handleRegisterIdentityWithProof(req);
  } else if (!req.MasterSecret.value.empty()) {
    r = handleRegisterIdentityWithSecret(req);
  } else {
    return JSONErrorReply(400, "Either proof or master_secret is required");
  }
  // Only a 200 spends the token. A range error, a failed derivation or an unavailable store leaves
  // the flag false, so the same link can be tried again. It must be set before the return, as the
  // destructor reads it afterwards.
  registered = r.status == 200;
  return r;
}

Response IdentityRegistrationArea::handleRegisterIdentityWithProof(const RegisterIdentityRequest& req) {
  ProofHex decoded = DecodeProofHex(req.Proof.value);
  if (!decoded) {
    // The log gets the length and the decoder's complaint, never the proof itself. "<nil>" stands
    // in the error field when the fault is something other than bad hex.
    refusal("IDENTITY_REGISTER_ERROR", "Invalid proof format",
          "len=" + std::to_string(req.Proof.value.size()) +
              ", error=" + (decoded.fault == ProofHex::Fault::NotHex ? decoded.detail : std::string("<nil>")));
    return JSONErrorReply(400, "Invalid proof format - must be 32 bytes hex encoded");
  }
  const crypto::SecureBytes& proof = decoded.bytes;
  if (std::string range = rangeError(req); !range.empty()) return JSONErrorReply(400, range);
  // A version left out of the body decodes as 0 and means 1; any other number is passed on as
  // sent. The secret road applies the same rule, and the two should stay alike.
  const std::int64_t version = req.Version == 0 ? 1 : req.Version;

  auto identity = std::make_shared<core::Identity>();
  // Filled on the server branch only. Whether it holds a value decides below between saving a
  // token record and merely auditing a user.
  std::optional<core::ServerSetupResult> keys;
  if (req.Type == "user") {
    identity->Version = version;
    auto [first, last] = core::DeriveUserNameFromProof(proof, req.Index);
    identity->Type = "user";
    identity->Index = req.Index;
    identity->Fingerprint = core::DeriveUserFingerprintFromProof(proof, req.Index);
    identity->FirstName = first;
    identity->LastName = last;
    // With names a and b and fingerprint f this gives "a.b:f.duvo". handleUserAuth compares its
    // username with this whole string, so a change of format would stop stored users from
    // matching.
    identity->UserIdentity = first + "." + last + ":" + identity->Fingerprint + ".duvo";
    identity->CreatedAt = unixNow();
    support::LogLine("✅ Derived user identity #" + padded(req.Index, 3) + " from proof: " + identity->UserIdentity);
  } else {
    // Asked before the derivation, so that a missing wordlist is logged under its own name and not
    // as a failed key derivation.
    if (support::Status loaded = core::EnsureWordlistLoaded(); !loaded) {
      audit("SERVER_REGISTER_ERROR", "Wordlist not loaded", loaded.error().message());
      return JSONErrorReply(500, "Internal server error - wordlist not loaded");
    }
    support::Result<core::ServerIdentityFromProof> derived = core::DeriveServerIdentityFromProof(proof, req.DeviceID, version);
    if (!derived) {
      audit("SERVER_REGISTER_ERROR", "Key derivation failed", derived.error().message());
      return JSONErrorReply(500, "Failed to derive server keys");
    }
    *identity = std::move(derived->identity);
    keys = std::move(derived->keys);
  }
  // The registry comes first: if it cannot take the identity, nothing is audited as registered, no
  // token record is written and no waiting server is told.
  if (support::Status put = m_registry.Put(*identity); !put) return storeFailed(put.error());

  if (keys) {
    audit("SERVER_REGISTERED", "Server registered via proof: " + identity->ServerID,
          "fingerprint=" + identity->Fingerprint + ", device_id=" + std::to_string(identity->DeviceID) +
              ", device_name=" + identity->DeviceName);
    // The time comes from the token store, so the deadlines in the record are set by the same
    // clock the store goes by.
    ServerRegistration reg = newRegistration(*identity, m_tokens.Now());
    reg.TakeKeys(*keys);
    support::Status saved = m_tokens.Register(std::move(reg));
    // Wiped before the save is judged, so that the failed save, which returns on the next line,
    // leaves no secrets behind in keys either.
    keys->WipeSecrets();
    if (!saved) return tokenSaveFailed(identity->ServerID, saved.error());

    std::shared_ptr<core::ServerSetupResult> result = setupResult(*identity);
    // The public keys are taken from the identity, not from keys, whose secrets have been wiped by
    // now.
    result->DilithiumPublic = identity->DilithiumPublicKey;
    result->Ed25519Public = identity->Ed25519PublicKey;
    // Told only after the record is saved, so a server never hears of a registration that failed.
    // The code is optional: a holder of the access token may register a server that nobody is
    // waiting for.
    if (!req.Code.empty()) notifyPending(req.Code, identity->ServerID, *result);
  } else {
    audit("USER_REGISTERED", "User registered via proof: " + identity->UserIdentity,
          "fingerprint=" + identity->Fingerprint + ", index=" + std::to_string(identity->Index));
  }
  return registeredReply(*identity);
}

// Returns nothing on purpose: the registration already stands, so whether the result reaches the
// waiting server changes the logs but not the reply to the client.
void IdentityRegistrationArea::notifyPending(const std::string& code, const std::string& serverID,
                                             const core::ServerSetupResult& result) {
  // Log lines and audit details carry this tag in place of the code, because the code itself opens
  // the registration page and is part of what a registration token needs.
  const std::string tag = BearerTag(code);
  support::LogLine("🔍 Attempting to notify pending registration for code: " + tag);
  const std::string source = "server=" + serverID + ", code=" + tag;
  support::Result<SetupStore::Offered> offered = m_setups.OfferResult(code, result);
  if (!offered) {
    // The registration is saved; only the waiting server misses it (its set-up can be polled again).
    audit("SERVER_APPROVE_WARNING", "Store unavailable - result not sent to poller", source);
    return;
  }
  // Delivered and Replaced are both audited as approvals. NoSetup is audited as a warning, and
  // NoPoll leaves only a log line. Each case returns, and there is no default, so a new outcome
  // needs its own case.
  switch (*offered) {
    case SetupStore::Offered::NoSetup:
      support::LogLine("⚠️ No pending registration found for code: " + tag);
      audit("SERVER_APPROVE_WARNING", "Server registered but no pending registration found", source);
      return;
    case SetupStore::Offered::NoPoll:
      support::LogLine("⚠️ No channel for code " + tag + " - result will be lost");
      return;
    case SetupStore::Offered::Delivered:
      support::LogLine("✅ Result sent to channel for code " + tag);
      audit("SERVER_APPROVE_SUCCESS", "Server approved via identity registration - sent to poller", source);
      return;
    case SetupStore::Offered::Replaced:
      support::LogLine("⚠️ Channel full for code " + tag + " - creating new");
      audit("SERVER_APPROVE_SUCCESS", "Server approved - new channel created", source);
      return;
  }
}

Response IdentityRegistrationArea::handleRegisterIdentityWithSecret(const RegisterIdentityRequest& req) {
  // Runs before any derivation, so a malformed secret costs no memory-hard work. The validator's
  // message goes to the client as well as to the log.
  if (support::Status valid = core::ValidateSecret(req.MasterSecret.value); !valid) {
    refusal("IDENTITY_REGISTER_ERROR", "Invalid master secret", valid.error().message());
    return JSONErrorReply(400, valid.error().message());
  }
  const std::int64_t version = req.Version == 0 ? 1 : req.Version;
  if (std::string range = rangeError(req); !range.empty()) return JSONErrorReply(400, range);
  // Starts as an error only because the variable needs a value before the branches; each branch
  // either assigns it or returns, so this text is not sent.
  support::Result<core::Identity> derived = std::unexpected(support::Error("no identity"));
  if (req.Type == "user") {
    derived = core::DeriveUserIdentity(req.MasterSecret.value, req.Passphrase.value, req.Index, version);
  } else {
    // The ID must come from the caller here, since this road does not derive it from the secret as
    // the proof road does from the proof. That is also why a registration token is not accepted
    // for it.
    if (req.ServerID.empty()) return JSONErrorReply(400, "server_id is required for server registration");
    derived =
        core::DeriveServerIdentity(req.MasterSecret.value, req.Passphrase.value, req.ServerID, req.DeviceID, version);
  }
  if (!derived) {
    audit("IDENTITY_REGISTER_ERROR", "Identity derivation failed", derived.error().message());
    return JSONErrorReply(500, derived.error().message());
  }
  // Moved out of the result, so derived must not be read below this line; the shared identity is
  // const from here on.
  auto identity = std::make_shared<const core::Identity>(std::move(*derived));
  // The same order as on the proof road: registry, then token record, then the waiting server. A
  // failure at one step keeps the later ones from running.
  if (support::Status put = m_registry.Put(*identity); !put) return storeFailed(put.error());
  if (identity->Type == "server") {
    audit("SERVER_REGISTERED", "Server registered: " + identity->ServerID,
          "fingerprint=" + identity->Fingerprint + ", device_id=" + std::to_string(identity->DeviceID));
    ServerRegistration reg = newRegistration(*identity, m_tokens.Now());
    // This road derives no keys: public keys absent, private material empty.
    if (!identity->DilithiumPublicKey.empty()) reg.DilithiumPublic = identity->DilithiumPublicKey;
    if (!identity->Ed25519PublicKey.empty()) reg.Ed25519Public = identity->Ed25519PublicKey;
    reg.DilithiumPrivate = std::vector<std::uint8_t>();
    reg.Ed25519Private = std::vector<std::uint8_t>();
    reg.Pepper = std::vector<std::uint8_t>();
    if (support::Status saved = m_tokens.Register(std::move(reg)); !saved) {
      return tokenSaveFailed(identity->ServerID, saved.error());
    }
    if (!req.Code.empty()) {
      support::Result<SetupStore::Offered> offered = m_setups.OfferResult(req.Code, *setupResult(*identity));
      // A store error is treated as NoPoll: the registration is saved by now, so a missed notice
      // must not turn the reply into a failure. Unlike notifyPending, this road writes nothing for
      // an error, for NoSetup or for NoPoll.
      switch (offered ? *offered : SetupStore::Offered::NoPoll) {
        case SetupStore::Offered::Delivered:
          audit("SERVER_APPROVE_SUCCESS", "Server approved via legacy registration",
                "server=" + identity->ServerID + ", code=" + BearerTag(req.Code));
          break;
        case SetupStore::Offered::Replaced:
          support::LogLine("⚠️ Channel full for code " + BearerTag(req.Code));
          break;
        case SetupStore::Offered::NoSetup:
        case SetupStore::Offered::NoPoll:
          break;
      }
    }
  } else {
    audit("USER_REGISTERED", "User registered: " + identity->UserIdentity,
          "fingerprint=" + identity->Fingerprint + ", index=" + std::to_string(identity->Index));
  }
  return registeredReply(*identity);
}

Response IdentityRegistrationArea::handleGetIdentity(const Request& request) {
  std::string fingerprint, serverID;
  if (!support::DecodeJSONObject(request.body, {{"fingerprint", &fingerprint}, {"server_id", &serverID}})) {
    return JSONErrorReply(400, "Invalid request");
  }
  // Starts as a successful look-up that found nothing, so a body with neither field skips both
  // branches and ends in the 404.
  support::Result<IdentityPtr> found = IdentityPtr();
  // server_id takes precedence: when both are sent the fingerprint is not looked at, nor compared
  // with the identity found.
  if (!serverID.empty()) {
    found = m_registry.ByServerID(serverID);
  } else if (!fingerprint.empty()) {
    found = m_registry.ByFingerprint(fingerprint);
  }
  // The two checks differ: an error means the registry could not answer, while a null pointer
  // means it answered that there is no such identity.
  if (!found) return storeFailed(found.error());
  if (!*found) return JSONErrorReply(404, "Identity not found");
  return sendAPIResponse(200, (*found)->ToJSON());
}

Response IdentityRegistrationArea::handleRevokeIdentity(const Request& request) {
  std::string fingerprint, reason;
  if (!support::DecodeJSONObject(request.body, {{"fingerprint", &fingerprint}, {"reason", &reason}})) {
    return JSONErrorReply(400, "Invalid request");
  }
  if (fingerprint.empty()) return JSONErrorReply(400, "Fingerprint required");
  // Revoke hands back the identity it removed, which is how the audit entry below can still give
  // its type, numbers and name. Null means there was nothing to revoke.
  support::Result<IdentityPtr> revoked = m_registry.Revoke(fingerprint);
  if (!revoked) return storeFailed(revoked.error());
  if (!*revoked) return JSONErrorReply(404, "Identity not found");
  const IdentityPtr& removed = *revoked;
  // The reason is optional: it is not checked above, and an empty one is recorded as such.
  audit("IDENTITY_REVOKE", removed->Type + " identity revoked",
        "index=" + std::to_string(removed->Index) + ", device=" + std::to_string(removed->DeviceID) +
            ", reason=" + reason + ", identity=" + removed->UserIdentity);
  return sendAPIResponse(200, JSONObjectWriter().Bool("success", true).Finish());
}

Response IdentityRegistrationArea::handleServerAuth(const Request& request) {
  std::string serverID, fingerprint;
  if (!support::DecodeJSONObject(request.body, {{"server_id", &serverID}, {"fingerprint", &fingerprint}})) {
    return JSONErrorReply(400, "Invalid request");
  }
  if (serverID.empty()) return JSONErrorReply(400, "Server ID required");
  if (fingerprint.empty()) return JSONErrorReply(400, "Fingerprint required");
  // The fingerprint is the key and the server ID is then compared with the record found; looking
  // up by ID would not show which fingerprint the caller meant.
  support::Result<IdentityPtr> lookup = m_registry.ByFingerprint(fingerprint);
  if (!lookup) return storeFailed(lookup.error());
  const IdentityPtr& found = *lookup;
  // A user's fingerprint falls through to the same 404 as an unknown one, so the reply does not
  // reveal that it belongs to another type.
  if (found && found->Type == "server") {
    if (found->ServerID == serverID) {
      JSONObjectWriter w;
      w.Bool("success", true);
      // Identities made from a secret can lack public keys, so a client must be ready for null in
      // these two members even when success is true.
      w.BytesOrNull("dilithium_public", found->DilithiumPublicKey);
      w.BytesOrNull("ed25519_public", found->Ed25519PublicKey);
      w.String("fingerprint", found->Fingerprint);
      return sendAPIResponse(200, w.Finish());
    }
    // The expected ID is written to the log only; the reply says no more than that the two differ.
    refusal("SERVER_AUTH_ERROR", "Server ID mismatch", "expected=" + found->ServerID + ", got=" + serverID);
    return JSONErrorReply(403, "Server ID mismatch");
  }
  refusal("SERVER_AUTH_ERROR", "Invalid server identity", serverID);
  return JSONErrorReply(404, "Invalid server identity");
}

Response IdentityRegistrationArea::handleUserAuth(const Request& request) {
  std::string username, fingerprint;
  if (!support::DecodeJSONObject(request.body, {{"username", &username}, {"fingerprint", &fingerprint}})) {
    return JSONErrorReply(400, "Invalid request");
  }
  if (username.empty()) return JSONErrorReply(400, "Username required");
  if (fingerprint.empty()) return JSONErrorReply(400, "Fingerprint required");
  support::Result<IdentityPtr> lookup = m_registry.ByFingerprint(fingerprint);
  if (!lookup) return storeFailed(lookup.error());
  const IdentityPtr& found = *lookup;
  if (found && found->Type == "user") {
    // A full match still ends in 501: this route checks the pair but starts no session, so it has
    // no success reply. username must be the whole UserIdentity string, not just the name before
    // the colon.
    if (found->UserIdentity == username) return JSONErrorReply(501, "Not implemented - use session tokens");
    refusal("USER_AUTH_ERROR", "Username mismatch", "expected=" + found->UserIdentity + ", got=" + username);
    return JSONErrorReply(403, "Username mismatch");
  }
  refusal("USER_AUTH_ERROR", "Invalid user identity", username);
  return JSONErrorReply(404, "Invalid user identity");
}

Response IdentityRegistrationArea::handleIdentityRegisterPage(const Request& request) {
  return renderRegisterPage(request, false);
}

Response IdentityRegistrationArea::handleServerRegisterPage(const Request& request) {
  return renderRegisterPage(request, true);
}

Response IdentityRegistrationArea::renderRegisterPage(const Request& request, bool serverPage) {
  // serverPage tells which route was asked and picks event names and query names. The type decides
  // below which store is consulted, and the two can differ: /register-identity with type=server
  // reads the set-ups but logs its template errors as an identity page.
  const std::string_view errorEvent = serverPage ? "SERVER_REGISTER_ERROR" : "IDENTITY_REGISTER_ERROR";
  if (support::Status loaded = m_ctx.pages.LoadTemplates(); !loaded) {
    audit(errorEvent, "Failed to load templates", loaded.error().message());
    return PlainTextReply(500, "Internal server error");
  }
  // Wraps the replies that follow, error pages included; the two plain 500 replies in this method
  // go out without these headers.
  auto withCORS = [](Response r) {
    r.SetHeader("Access-Control-Allow-Origin", "*");
    r.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    r.SetHeader("Access-Control-Allow-Headers", "Content-Type");
    return r;
  };
  // Answered before the parameters are read, so a preflight needs no code and touches neither
  // store.
  if (request.method == "OPTIONS") return withCORS(Response{});

  const std::string code = request.Query("code");
  const std::string type = serverPage ? std::string("server") : request.Query("type");
  // The server page reads its name from "server", the identity page from "id". A link with the
  // wrong name leaves identifier empty and gets the 400 below.
  const std::string identifier = request.Query(serverPage ? "server" : "id");
  if (code.empty() || type.empty() || identifier.empty()) {
    return withCORS(renderErrorPage("Missing required parameters", 400));
  }
  auto notFound = [&] {
    if (serverPage) {
      refusal("SERVER_REGISTER_PAGE", "Invalid or expired code", "code=" + BearerTag(code) + ", server=" + identifier);
    } else {
      refusal("IDENTITY_REGISTER_PAGE", "Invalid or expired code",
              "code=" + BearerTag(code) + ", type=" + type + ", id=" + identifier);
    }
    return withCORS(renderErrorPage("Invalid or expired registration code", 404));
  };
  // The token is checked only once the code is known to be live, so that a visitor without it learns
  // nothing the code alone did not already tell; with a refused token the page keeps its button off
  // and does not show the code's remaining life.
  const std::string presented = PresentedToken(request);
  const bool accessToken = m_ctx.guard.hasValidToken(request);
  std::string tokenProblem;
  std::int64_t expiresIn = 0;
  if (type == "server") {
    support::Result<std::optional<SetupSnapshot>> entry = m_setups.Load(code);
    // Eviction is asked about only when the look-up worked and found nothing; in the other cases a
    // plain false stands in. An error in evicted therefore means that this second question failed.
    support::Result<bool> evicted = entry && !*entry ? m_setups.WasEvicted(code) : support::Result<bool>(false);
    if (!entry || !evicted) {
      // entry is tested first because evicted holds no error when the look-up itself failed.
      refusal("SERVER_REGISTER_PAGE", "Store unavailable", (!entry ? entry.error() : evicted.error()).message());
      return withCORS(renderErrorPage("Store unavailable", 503));
    }
    // A code known to have been evicted was once real, so it is answered 410 like an expired one;
    // a code the store does not know gets the 404.
    if (!*entry && *evicted) return withCORS(renderErrorPage("Registration code expired", 410));
    if (!*entry) return notFound();
    // Load can still return a set-up past its deadline. It is removed here, and the visitor gets
    // the 410 whether or not the removal worked.
    if ((*entry)->Expired) {
      (void)m_setups.RemoveAndClose(code);
      return withCORS(renderErrorPage("Registration code expired", 410));
    }
    expiresIn = secondsLeft((*entry)->MillisecondsLeft);
    // The first star opens the Result and the second the optional, giving a pointer to the
    // snapshot inside entry. It is used only during this call, while entry is alive.
    tokenProblem = registrationTokenProblem(presented, accessToken, &**entry);
  } else {
    support::Result<std::optional<PendingLogin>> entry = m_auths.Load(code);
    if (!entry) {
      refusal("IDENTITY_REGISTER_PAGE", "Store unavailable", entry.error().message());
      return withCORS(renderErrorPage("Store unavailable", 503));
    }
    if (!*entry) return notFound();
    // Checked before the expiry, so a wrong name gets 403 even on an expired code and does not
    // cause the entry to be removed.
    if ((*entry)->Username != identifier) {
      refusal("IDENTITY_REGISTER_PAGE", "Username mismatch", "expected=" + (*entry)->Username + ", got=" + identifier);
      return withCORS(renderErrorPage("Username mismatch", 403));
    }
    if ((*entry)->Expired) {
      (void)m_auths.Remove(code);
      return withCORS(renderErrorPage("Registration code expired", 410));
    }
    expiresIn = secondsLeft((*entry)->MillisecondsLeft);
    // A login code has no registration token of its own; the null makes every token but the access
    // token invalid here.
    tokenProblem = registrationTokenProblem(presented, accessToken, nullptr);
  }
  const bool tokenRefused = !tokenProblem.empty();
  if (tokenRefused) {
    // Only the part before " - " is logged: "Missing registration token - please restart setup" is
    // cut at position 26 to "Missing registration token". Without the separator find gives npos
    // and the whole text is kept.
    refusal(serverPage ? "SERVER_REGISTER_PAGE" : "IDENTITY_REGISTER_PAGE",
            tokenProblem.substr(0, tokenProblem.find(" - ")), "code=" + BearerTag(code) + ", type=" + type);
  }

  // Both pages render the one registration template; values are escaped for HTML text and quoted
  // attributes, and none goes into script text.
  kainjow::mustache::data data;
  data.set("Code", code);
  data.set("Type", type);
  // Follows the type and not the route, so a server link opened through /register-identity shows
  // the server form too.
  data.set("IsServer",
           type == "server" ? kainjow::mustache::data::type::bool_true : kainjow::mustache::data::type::bool_false);
  data.set("Identifier", identifier);
  // Left empty for a refused token, as a number, even 0, would tell the visitor something about
  // the code's life.
  data.set("ExpiresIn", tokenRefused ? std::string() : std::to_string(expiresIn));
  data.set("TokenRefused",
           tokenRefused ? kainjow::mustache::data::type::bool_true : kainjow::mustache::data::type::bool_false);
  data.set("TokenProblem", tokenProblem);
  data.set("BaseURL", m_ctx.baseURL(request));
  data.set("Version", std::string(kVersion));
  // These are the same constants rangeError checks against, so the limits shown on the page and
  // those enforced on submission change together.
  data.set("UserRangeMin", std::to_string(kUserIndexMin));
  data.set("UserRangeMax", std::to_string(kUserIndexMax));
  data.set("DeviceRangeMin", std::to_string(kDeviceIDMin));
  data.set("DeviceRangeMax", std::to_string(kDeviceIDMax));
  support::Result<std::string> html = m_ctx.pages.Render("identity_register", data);
  if (!html) {
    audit(errorEvent, "Failed to render template", html.error().message());
    return PlainTextReply(500, "Internal server error");
  }
  Response r;
  // The page is sent in full with the 401, so the visitor can read why the token was refused.
  if (tokenRefused) r.status = 401;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(*html);
  return withCORS(std::move(r));
}

}  // namespace orv42::web
