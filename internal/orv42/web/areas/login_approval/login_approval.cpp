// The login-approval area: start, status, result, approval, cancel and the pepper placeholder.
#include "internal/orv42/web/areas/login_approval/login_approval.h"

#include "internal/orv42/core/approval_key.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/frame/proof_hex.h"
#include "internal/orv42/web/transport/callback.h"
#include "internal/orv42/web/transport/redact.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

constexpr std::string_view kUsernameFormat = "Username must be in format: firstname.lastname:word1-word2.duvo";

Response json(int status, JSONObjectWriter& w) { return sendAPIResponse(status, w.Finish()); }

}  // namespace

bool validAuthUsername(std::string_view username) {
  return username.find(':') != std::string_view::npos && username.ends_with(".duvo");
}

LoginApprovalArea::LoginApprovalArea(AreaContext context, const ApprovalKeyStore& approvalKeys,
                                     Clock::Duration lifetime, AuthStore* shared)
    : m_ctx(std::move(context)),
      m_approvalKeys(approvalKeys),
      m_pendingAuths(m_ctx.clock, lifetime, PendingAuths::kDefaultCapacity,
                     [this](const PendingAuth& gone) {
                       audit("API_AUTH_EXPIRED", "Auth request expired",
                             "code=" + BearerTag(gone.Code) + ", user=" + gone.Username);
                     }),
      m_auths(shared ? *shared : m_pendingAuths) {}

void LoginApprovalArea::RegisterRoutes(RouteTable& routes) {
  auto open = [](std::string pattern, std::string method) {
    return RouteRule{std::move(pattern), std::move(method), Guard::Open, ReplyStyle::JSON, Placement::Inline};
  };
  routes.Add(open("/api/auth/init", "POST"), [this](const Request& r) { return handleAPIAuthInit(r); });
  routes.Add(open("/api/auth/status", "GET"), [this](const Request& r) { return handleAPIAuthStatus(r); });
  routes.Add(open("/api/auth/result", "GET"), [this](const Request& r) { return handleAPIAuthResult(r); });
  // The approval waits for the login server's answer (up to ten seconds) without holding a thread.
  routes.AddAsync(open("/api/auth/approve", "POST"),
                  [this](const Request& r, Responder respond) { handleAPIAuthApprove(r, std::move(respond)); });
  routes.Add(open("/api/auth/cancel", "POST"), [this](const Request& r) { return handleAPIAuthCancel(r); });
  routes.Add({"/api/auth/pepper", "POST", Guard::Token, ReplyStyle::JSON, Placement::Inline},
             [this](const Request& r) { return handleAPIAuthPepper(r); });
}

void LoginApprovalArea::audit(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogSystemEvent(event, message, details);
}

void LoginApprovalArea::refusal(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogRefusal(event, message, details);
}

Response LoginApprovalArea::storeFailed(const support::Error& error) const {
  refusal("API_AUTH_ERROR", "Store unavailable", error.message());
  return StoreUnavailableReply();
}

Response LoginApprovalArea::handleAPIAuthInit(const Request& request) {
  const std::string client = ClientAddress(request);
  std::string username, serverAddr, serverID;
  if (support::Status decoded = support::DecodeJSONObject(
          request.body, {{"username", &username}, {"server_addr", &serverAddr}, {"server_id", &serverID}});
      !decoded) {
    refusal("API_AUTH_ERROR", "Invalid request format", decoded.error().message());
    return JSONErrorReply(400, "Invalid request format");
  }
  if (username.empty()) {
    refusal("API_AUTH_ERROR", "Missing username", client);
    return JSONErrorReply(400, "Username is required");
  }
  if (!validAuthUsername(username)) {
    refusal("API_AUTH_ERROR", "Invalid username format", client);
    return JSONErrorReply(400, kUsernameFormat);
  }
  if (serverAddr.empty()) {
    refusal("API_AUTH_ERROR", "Missing server address", client);
    return JSONErrorReply(400, "Server address is required");
  }
  // The address becomes the callback URL's host: nothing else may ride along in it.
  if (!ValidServerAddress(serverAddr)) {
    refusal("API_AUTH_ERROR", "Invalid server address", client);
    return JSONErrorReply(400, "Invalid server address");
  }
  support::Result<std::string> code = generateAuthCode();
  if (!code) {
    audit("API_AUTH_ERROR", "Failed to generate auth code", code.error().message());
    return JSONErrorReply(500, "Internal server error");
  }
  // Logins the operator starts count toward no client's quota.
  const bool operatorCall = m_ctx.guard.hasValidToken(request);
  const std::string quotaKey = operatorCall ? std::string() : network::QuotaKey(client);
  support::Result<AuthStore::Started> started = m_auths.Start({.code = *code,
                                                               .username = username,
                                                               .serverAddr = serverAddr,
                                                               .serverID = serverID,
                                                               .callbackURL = CallbackURL(serverAddr, *code),
                                                               .client = quotaKey,
                                                               .clientQuota = m_ctx.config.MaxPendingLoginsPerClient,
                                                               .caller = operatorCall ? Caller::Operator : Caller::Stranger});
  if (!started) return storeFailed(started.error());
  if (*started == AuthStore::Started::ClientQuota) {
    refusal("API_AUTH_ERROR", "Too many pending logins from this address", client);
    return TooManyFromThisAddress("Too many pending logins from this address");
  }
  if (*started == AuthStore::Started::Full) {
    refusal("API_AUTH_ERROR", "Too many pending authentications", client);
    return JSONErrorReply(503, "Too many pending authentications");
  }
  // The link names this service as every link it hands out does: its public URL when one is set (a
  // proxy in front may speak another scheme and port), else as the request named it. The name is
  // percent-encoded, so one with "#", "&", "+" or a blank survives the link's query.
  const std::string link = m_ctx.baseURL(request) + "/verify/" + *code + "?user=" + PercentEncode(username);
  audit("API_AUTH_INIT", "Auth flow initiated via API",
        "user=" + username + ", code=" + BearerTag(*code) + ", server=" + serverAddr + ", client=" + client);
  AtSharedDeadline(m_ctx, m_auths.lifetime(), [this, code = *code] {
    support::Result<std::optional<std::string>> gone = m_auths.RemoveIfExpired(code);
    if (gone && *gone)
      audit("API_AUTH_EXPIRED", "Auth request expired", "code=" + BearerTag(code) + ", user=" + **gone);
  });
  JSONObjectWriter w;
  w.Bool("success", true).String("code", *code).String("verify_url", link);
  w.Int("expires_in", std::chrono::duration_cast<std::chrono::seconds>(m_auths.lifetime()).count());
  return json(200, w);
}

Response LoginApprovalArea::handleAPIAuthStatus(const Request& request) {
  const std::string code = request.Query("code");
  if (code.empty()) return JSONErrorReply(400, "Missing code parameter");
  support::Result<std::optional<PendingLogin>> entry = m_auths.Load(code);
  if (!entry) return storeFailed(entry.error());
  if (*entry) {
    const PendingLogin& login = **entry;
    if (!login.Expired) {
      JSONObjectWriter w;
      w.Bool("success", true).String("status", "pending");
      if (!login.Username.empty()) w.String("username", login.Username);
      if (login.SecondsLeft != 0) w.Int("expires_in", login.SecondsLeft);
      // True once an approval signed by the user's enrolled key was accepted (its result waits).
      w.Bool("verified", login.Verified);
      return json(200, w);
    }
    if (support::Result<bool> removed = m_auths.Remove(code); !removed) return storeFailed(removed.error());
  }
  JSONObjectWriter w;
  w.Bool("success", true).String("status", "expired").Bool("verified", false);
  return json(200, w);
}

Response LoginApprovalArea::handleAPIAuthResult(const Request& request) {
  const std::string code = request.Query("code");
  if (code.empty()) return JSONErrorReply(400, "Missing code parameter");
  support::Result<std::optional<PendingLogin>> entry = m_auths.Load(code);
  if (!entry) return storeFailed(entry.error());
  if (*entry) {
    if (!(*entry)->Expired) {
      support::Result<std::optional<AuthResult>> taken = m_auths.TakeResult(code);
      if (!taken) return storeFailed(taken.error());
      const std::optional<AuthResult>& outcome = *taken;
      JSONObjectWriter w;
      if (!outcome) {
        w.String("status", "pending").Bool("verified", false);
        return json(200, w);
      }
      w.String("status", "approved").Bool("success", true);
      if (!outcome->Username.empty()) w.String("username", outcome->Username);
      w.Bool("verified", outcome->Verified);
      Response r = json(200, w);
      audit("API_AUTH_RESULT", "Auth result delivered", "user=" + outcome->Username + ", code=" + BearerTag(code));
      return r;
    }
    if (support::Result<bool> removed = m_auths.Remove(code); !removed) return storeFailed(removed.error());
  }
  JSONObjectWriter w;
  w.String("status", "expired").Bool("verified", false);
  return json(200, w);
}

void LoginApprovalArea::handleAPIAuthApprove(const Request& request, Responder respond) {
  const std::string client = ClientAddress(request);
  std::string code, proof, username, fingerprint, signature;
  auto refuse = [&](std::string_view message, std::string_view details, int status, std::string_view reply) {
    refusal("API_AUTH_ERROR", message, details);
    respond(JSONErrorReply(status, reply));
  };
  if (support::Status decoded = support::DecodeJSONObject(request.body, {{"code", &code},
                                                                         {"proof", &proof},
                                                                         {"username", &username},
                                                                         {"fingerprint", &fingerprint},
                                                                         {"signature", &signature}});
      !decoded) {
    return refuse("Invalid request format", client, 400, "Invalid request format");
  }
  if (code.empty()) return refuse("Missing code", client, 400, "Missing code");
  if (proof.empty()) return refuse("Missing proof", client, 400, "Missing proof");
  if (username.empty()) return refuse("Missing username", client, 400, "Missing username");
  if (!validAuthUsername(username)) return refuse("Invalid username format", client, 400, kUsernameFormat);
  const ProofHex proofBytes = DecodeProofHex(proof);
  if (proofBytes.fault == ProofHex::Fault::NotHex)
    return refuse("Invalid proof format", client, 400, "Invalid proof format");
  if (proofBytes.fault == ProofHex::Fault::WrongLength) {
    return refuse("Invalid proof length", proofBytes.detail, 400, "Invalid proof length");
  }
  std::optional<std::vector<std::uint8_t>> signatureBytes;
  if (!signature.empty()) {
    signatureBytes = support::HexDecode(signature);
    if (!signatureBytes || signatureBytes->size() != 64) {
      return refuse("Invalid signature format", client, 400, "Invalid signature format");
    }
  }
  const std::string tag = BearerTag(code);
  support::Result<std::optional<PendingLogin>> loaded = m_auths.Load(code);
  if (!loaded) return respond(storeFailed(loaded.error()));
  if (!*loaded) return refuse("Invalid or expired code", "code=" + tag, 404, "Invalid or expired code");
  auto entry = std::make_shared<const PendingLogin>(std::move(**loaded));
  if (username != entry->Username) {
    return refuse("Username mismatch", "expected=" + entry->Username + ", got=" + username, 403, "Username mismatch");
  }
  if (entry->Expired) {
    if (support::Result<bool> removed = m_auths.Remove(code); !removed) return respond(storeFailed(removed.error()));
    return refuse("Authentication code expired", "code=" + tag, 410, "Authentication code expired");
  }
  // An identity with an enrolled approval key is approved only by a signature of that key over this
  // very login (code, user, login server); without a key the proof's form is all there is to check.
  bool verified = false;
  support::Result<std::optional<EnrolledKey>> lookup = m_approvalKeys.Lookup(entry->Username);
  if (!lookup) return respond(storeFailed(lookup.error()));
  if (const std::optional<EnrolledKey>& enrolled = *lookup) {
    verified = signatureBytes && core::VerifyApproval(enrolled->PublicKey, entry->Code, entry->Username,
                                                      entry->ServerAddr, entry->ServerID, *signatureBytes);
    if (!verified) {
      support::Result<FailedApproval> counted = m_auths.CountFailedApproval(code);
      if (!counted) return respond(storeFailed(counted.error()));
      const bool cancelled = counted->Cancelled;
      refusal("API_AUTH_ERROR", signatureBytes ? "Approval signature not verified" : "Approval signature missing",
              "user=" + entry->Username + ", code=" + tag + (cancelled ? ", login cancelled" : ""));
      // The page tells the person how many tries are left, and that none are once the login is gone.
      respond(sendAPIResponse(
          401, JSONObjectWriter().String("error", kApprovalNotVerified).Int("tries_left", counted->TriesLeft).Finish()));
      if (cancelled)
        audit("API_AUTH_CANCEL", "Auth cancelled after failed approvals", "user=" + entry->Username + ", code=" + tag);
      return;
    }
  }
  auto callbackPending = [verified] {
    return sendAPIResponse(200, JSONObjectWriter()
                                    .Bool("success", true)
                                    .String("message", "Authentication successful (callback pending)")
                                    .Bool("verified", verified)
                                    .Finish());
  };
  // One callback per login at a time: a second approval while one is in flight is answered as when
  // the result is already waiting.
  const AuthResult outcome{.Success = true, .Username = entry->Username, .Verified = verified};
  support::Result<bool> begun = m_auths.BeginCallback(code, &outcome);
  if (!begun) return respond(storeFailed(begun.error()));
  if (!*begun) {
    refusal("API_AUTH_WARNING", "Result channel full", "code=" + tag);
    return respond(callbackPending());
  }
  audit("API_AUTH_APPROVE",
        verified ? "Auth approved with a verified approval key" : "Auth approved via zero-knowledge proof",
        "user=" + entry->Username + ", code=" + tag + ", fingerprint=" + fingerprint);
  if (verified) {
    if (support::Status marked = m_auths.MarkVerified(code); !marked) {
      (void)m_auths.EndCallback(code);
      return respond(storeFailed(marked.error()));
    }
  }
  AuthCallback body{
      .Code = code, .Success = true, .Username = entry->Username, .Pepper = {}, .Reason = {}, .Verified = verified};
  sendCallback(
      m_ctx.io.get_executor(), entry->CallbackURL, body,
      [this, entry, code, tag, respond, callbackPending, verified, outcome](support::Status delivered) {
        WithStores(m_ctx, [=, this] {
          if (delivered) {
            (void)m_auths.Remove(code);
            // The trail has the approval before the approver hears of it.
            audit("API_AUTH_APPROVE", "Auth approved with callback", "user=" + entry->Username + ", code=" + tag);
            respond(sendAPIResponse(200, JSONObjectWriter()
                                             .Bool("success", true)
                                             .String("message", "Authentication successful")
                                             .Bool("verified", verified)
                                             .Finish()));
            return;
          }
          audit("API_AUTH_ERROR", "Callback to VELK server failed",
                "user=" + entry->Username + ", error=" + delivered.error().message());
          // The outcome waits for the poll before the login takes approvals again.
          support::Result<bool> offered = m_auths.OfferResult(code, outcome);
          (void)m_auths.EndCallback(code);
          if (offered && *offered) {
            audit("API_AUTH_SUCCESS", "Auth result sent to poller", "user=" + entry->Username + ", code=" + tag);
          } else {
            refusal("API_AUTH_WARNING", "Result channel full", "code=" + tag);
          }
          respond(callbackPending());
        });
      });
}

Response LoginApprovalArea::handleAPIAuthCancel(const Request& request) {
  std::string code;
  if (!support::DecodeJSONObject(request.body, {{"code", &code}})) return JSONErrorReply(400, "Invalid request format");
  if (code.empty()) return JSONErrorReply(400, "Missing code");
  support::Result<std::optional<PendingLogin>> entry = m_auths.Load(code);
  if (!entry) return storeFailed(entry.error());
  support::Result<bool> removed = m_auths.Remove(code);
  if (!removed) return storeFailed(removed.error());
  if (*removed) {
    const std::string user = *entry ? (*entry)->Username : std::string();
    audit("API_AUTH_CANCEL", "Auth cancelled via API", "user=" + user + ", code=" + BearerTag(code));
  }
  return sendAPIResponse(200, JSONObjectWriter().Bool("success", true).Finish());
}

Response LoginApprovalArea::handleAPIAuthPepper(const Request& request) {
  const std::string client = ClientAddress(request);
  std::string proof;
  if (!support::DecodeJSONObject(request.body, {{"proof", &proof}})) {
    audit("API_AUTH_ERROR", "Invalid pepper request format", client);
    return JSONErrorReply(400, "Invalid request format");
  }
  if (proof.empty()) {
    audit("API_AUTH_ERROR", "Missing proof", client);
    return JSONErrorReply(400, "Missing proof");
  }
  if (!DecodeProofHex(proof)) {
    audit("API_AUTH_ERROR", "Invalid proof format", client);
    return JSONErrorReply(400, "Invalid proof format");
  }
  Response r = sendAPIResponse(
      501, JSONObjectWriter().String("message", "Pepper derivation requires additional implementation").Finish());
  audit("API_AUTH_PEPPER", "Pepper derivation requested", client);
  return r;
}

}  // namespace orv42::web
