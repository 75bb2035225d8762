// The login-approval area: start, status, result, approval, cancel and the pepper placeholder.
#include "internal/orv42/web/areas/login_approval/login_approval.h"

#include <algorithm>
#include <array>

#include "internal/orv42/core/approval_key.h"
#include "internal/orv42/core/pepper.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/frame/proof_hex.h"
#include "internal/orv42/web/transport/callback.h"
#include "internal/orv42/web/transport/webhook_signature.h"
#include "internal/orv42/web/transport/redact.h"

namespace orv42::web {

// Leaves out what has nothing to say: an empty message or error, and an unset verified. A verified
// of false is still written, so "not verified" differs from "does not apply". A 409 with only an
// error text therefore carries just success and error.
Response VerifyPageReply(int status, bool success, std::string_view message, std::string_view error,
                         std::optional<bool> verified) {
  support::JSONObjectWriter w;
  w.Bool("success", success);
  if (!message.empty()) w.String("message", message);
  if (!error.empty()) w.String("error", error);
  if (verified) w.Bool("verified", *verified);
  return sendJSONResponse(status, w.Finish());
}

namespace {

using support::JSONObjectWriter;

constexpr std::string_view kUsernameFormat = "Username must be in format: firstname.lastname:word1-word2.duvo";

Response json(int status, JSONObjectWriter& w) { return sendAPIResponse(status, w.Finish()); }

}  // namespace

namespace {

// One approval from its check to its outcome (see ApproveLogin). The login's one callback at a time
// is claimed by claim() and given back by endCallback(): every answer given while it is held goes
// through finish(), which gives it back first, so the next approval finds the login free.
class Approval : public std::enable_shared_from_this<Approval> {
 public:
  // The context and both stores are kept by reference and used again when the callback is
  // answered, so they must outlive the approval and not merely the request that began it.
  Approval(const AreaContext& context, AuthStore& auths, const ApprovalKeyStore& approvalKeys, PendingLogin entry,
           Approver approver, Responder respond)
      : m_ctx(context),
        m_auths(auths),
        m_approvalKeys(approvalKeys),
        m_entry(std::move(entry)),
        m_approver(std::move(approver)),
        m_respond(std::move(respond)),
        m_tag(BearerTag(m_entry.Code)) {}
  // A copy would carry m_claimed and the responder with it, and the two could each give the
  // callback back and answer the request.
  Approval(const Approval&) = delete;
  Approval& operator=(const Approval&) = delete;

  // Needs an object owned by a shared_ptr, because the callback's handler calls
  // shared_from_this(). Each step that returns false has already answered the request, so the only
  // thing left to do is return.
  void Run() {
    // An approval by secret holds the login's callback from the start: its memory-hard derivations
    // are part of it, and a second approval meanwhile is told to wait. The proof road claims it once
    // the approval is known to stand.
    if (bySecret() && !claim()) return;
    if (!checkKey()) return;
    if (!bySecret() && !claim()) return;
    // Verified and the evidence are final here, since checkKey() has run on both roads. The
    // evidence fields stay empty unless a signature was checked, so an approval by secret can be
    // verified and still carry none.
    AuthCallback body{.Code = m_entry.Code,
                      .Success = true,
                      .Username = m_entry.Username,
                      .Pepper = {},
                      .Reason = {},
                      .Verified = m_verified,
                      .ApprovalKey = m_evidence.ApprovalKey,
                      .ApprovalSignature = m_evidence.ApprovalSignature,
                      .ApprovalMessage = m_evidence.ApprovalMessage};
    if (bySecret()) {
      if (!deriveMaterial(body)) return;
    } else {
      audit("API_AUTH_APPROVE",
            m_verified ? "Auth approved with a verified approval key" : "Auth approved via zero-knowledge proof",
            "user=" + m_entry.Username + ", code=" + m_tag + ", fingerprint=" + m_approver.fingerprint);
      if (m_verified) {
        // Marked before the callback goes out, so that the status route can show the login as
        // verified while its result waits. The callback is held at this point, hence finish() and
        // not a bare answer.
        if (support::Status marked = m_auths.MarkVerified(m_entry.Code); !marked) return finish(storeFailed(marked.error()));
      }
    }
    // The captured self keeps this object alive after Run() has returned and ApproveLogin has let
    // go of its pointer. The handler only passes the outcome on through WithStores; settle() does
    // the work that touches the stores.
    sendCallback(m_ctx.io.get_executor(), m_entry.CallbackURL, body, [self = shared_from_this()](support::Status delivered) {
      WithStores(self->m_ctx, [self, delivered] { self->settle(delivered); });
    });
    // Runs while the delivery may still be under way, so sendCallback must need nothing more from
    // body once it has returned. On the proof road the pepper is empty and there is nothing to
    // wipe.
    crypto::WipeString(body.Pepper);
  }

 private:
  bool bySecret() const { return m_approver.road == ApprovalRoad::Secret; }

  void audit(std::string_view event, std::string_view message, std::string_view details) const {
    m_ctx.audit.LogSystemEvent(event, message, details);
  }
  void refusal(std::string_view event, std::string_view message, std::string_view details) const {
    m_ctx.audit.LogRefusal(event, message, details);
  }
  // Each road keeps its own trail event for an absent store.
  Response storeFailed(const support::Error& error) const {
    refusal(bySecret() ? "AUTH_ERROR" : "API_AUTH_ERROR", "Store unavailable", error.message());
    return StoreUnavailableReply();
  }
  static Response secretReply(int status, bool success, std::string_view message, std::string_view error,
                              std::optional<bool> verified = std::nullopt) {
    return VerifyPageReply(status, success, message, error, verified);
  }
  // The proof road's answer while the outcome waits for the login server's poll.
  Response callbackPending() const {
    // Says success because the approval stands even though the login server has not heard of it:
    // the outcome is there for handleAPIAuthResult to hand over.
    return sendAPIResponse(200, JSONObjectWriter()
                                    .Bool("success", true)
                                    .String("message", "Authentication successful (callback pending)")
                                    .Bool("verified", m_verified)
                                    .Finish());
  }

  // The outcome a poll hands over, with the evidence of a signed approval.
  AuthResult outcome() const {
    // Starts from the evidence, whose fields are empty without a signed approval, and fills in the
    // rest. Success is set without a test, because an outcome is stored or offered only after
    // checkKey() has let the approval pass.
    AuthResult result = m_evidence;
    result.Success = true;
    result.Username = m_entry.Username;
    result.Verified = m_verified;
    return result;
  }

  void endCallback() {
    // Makes a second call harmless, and a call on a road that has not claimed yet: the proof road
    // runs checkKey() before claim(), so a refusal there must not free a callback that another
    // approval holds.
    if (!m_claimed) return;
    m_claimed = false;
    (void)m_auths.EndCallback(m_entry.Code);
  }
  // The one exit while the callback may be held.
  void finish(Response r) {
    endCallback();
    m_respond(std::move(r));
  }

  // Claims the login's one callback; false when it answered instead.
  bool claim() {
    // Should this replica go away mid-callback, the proof road's outcome waits for the poll.
    const AuthResult outcome = this->outcome();
    // Only the proof road leaves its outcome with the store. The secret road passes null, since a
    // callback that fails there ends in a request to try again and not in a result for the poll.
    support::Result<bool> begun = m_auths.BeginCallback(m_entry.Code, bySecret() ? nullptr : &outcome);
    if (!begun) {
      // Answered directly and not through finish(), as nothing has been claimed yet.
      m_respond(storeFailed(begun.error()));
      return false;
    }
    // The call worked, but another approval of this login holds the callback. The secret road
    // reports a conflict; the proof road answers as for a pending callback.
    if (!*begun) {
      if (bySecret()) {
        refusal("AUTH_ERROR", "Approval already in progress", "code=" + m_tag);
        m_respond(secretReply(409, false, "", "Approval already in progress - please wait"));
      } else {
        // A second approval while one is in flight is answered as when the result already waits.
        refusal("API_AUTH_WARNING", "Result channel full", "code=" + m_tag);
        m_respond(callbackPending());
      }
      return false;
    }
    // Set only once the store has granted the claim. From here on an exit must pass through
    // endCallback() or finish(), or the login would go on counting as busy.
    m_claimed = true;
    return true;
  }

  // An identity with an enrolled approval key is approved only by that key: by its signature over this
  // very login (code, user, login server) on the proof road, by the secret that gives the key on the
  // secret road. Without a key the proof's form, or the secret, is all there is to check. False when
  // it answered.
  bool checkKey() {
    // Looked up by the username stored with the login, so the key checked belongs to the person
    // the login was started for.
    support::Result<std::optional<EnrolledKey>> lookup = m_approvalKeys.Lookup(m_entry.Username);
    if (!lookup) {
      finish(storeFailed(lookup.error()));
      return false;
    }
    const std::optional<EnrolledKey>& enrolled = *lookup;
    // The approval goes ahead with m_verified still false, and that is what the callback, the
    // reply and the metrics then report.
    if (!enrolled) return true;
    bool approved = false;
    if (bySecret()) {
      // The secret road must come with its secret set: this line and deriveMaterial() dereference
      // it without a further test.
      const ApprovalSecret& secret = *m_approver.secret;
      support::Result<crypto::SecureBytes> seed =
          core::DeriveApprovalSeed(secret.masterSecret.value, secret.passphrase.value, m_entry.Username);
      // A failed seed is carried over as the error of the key, so the single check below covers
      // both derivations.
      support::Result<core::ApprovalPublicKey> key =
          seed ? core::ApprovalPublicKeyOf(*seed) : std::unexpected(seed.error());
      if (!key) {
        audit("AUTH_ERROR", "Approval key derivation failed",
              "user=" + m_entry.Username + ", error=" + key.error().message());
        finish(secretReply(500, false, "", "Failed to derive authentication material"));
        return false;
      }
      // The secret itself is compared with nothing. It counts as right when the public key derived
      // from it, the passphrase and the username equals the enrolled one.
      approved = *key == enrolled->PublicKey;
    } else {
      // A missing signature counts as a failed approval when a key is enrolled, so leaving it out
      // does not avoid the check. The signed fields come from the stored login and not from the
      // request, so a signature made for another code or server does not verify.
      approved = m_approver.signature &&
                 core::VerifyApproval(enrolled->PublicKey, m_entry.Code, m_entry.Username, m_entry.ServerAddr,
                                      m_entry.ServerID, *m_approver.signature);
    }
    if (approved) {
      m_verified = true;
      // The signature is the login server's evidence that the user's own key approved this login.
      if (!bySecret()) {
        m_evidence.ApprovalKey = support::HexEncode(enrolled->PublicKey);
        m_evidence.ApprovalSignature = support::HexEncode(*m_approver.signature);
        m_evidence.ApprovalMessage =
            core::ApprovalMessage(m_entry.Code, m_entry.Username, m_entry.ServerAddr, m_entry.ServerID);
      }
      return true;
    }
    // Refused: counted toward the login's cancellation, with the login free for the next try.
    endCallback();
    support::Result<FailedApproval> counted = m_auths.CountFailedApproval(m_entry.Code);
    // Answered without finish(), because the callback was given back before the failure was
    // counted.
    if (!counted) {
      m_respond(storeFailed(counted.error()));
      return false;
    }
    const bool cancelled = counted->Cancelled;
    // The trail tells the three causes apart, while the reply carries the same error text for all
    // of them.
    const std::string_view why = bySecret()                 ? "Approval key mismatch"
                                 : m_approver.signature ? "Approval signature not verified"
                                                        : "Approval signature missing";
    refusal("API_AUTH_ERROR", why,
            "user=" + m_entry.Username + ", code=" + m_tag + (cancelled ? ", login cancelled" : ""));
    // The page tells the person how many tries are left, and that none are once the login is gone.
    JSONObjectWriter w;
    if (bySecret()) w.Bool("success", false);
    w.String("error", kApprovalNotVerified).Int("tries_left", counted->TriesLeft);
    m_respond(sendAPIResponse(401, w.Finish()));
    // Only a failure that the store reports as cancelling the login is counted as its end; after
    // an ordinary refusal the login stays open for the next try.
    if (cancelled) {
      audit("API_AUTH_CANCEL", "Auth cancelled after failed approvals", "user=" + m_entry.Username + ", code=" + m_tag);
      metrics::LoginEnded(metrics::LoginEnd::Cancelled);
    }
    return false;
  }

  // The secret road's pepper for the callback, and its knock words (derived as a check, counted in the
  // trail, then wiped). False when it answered.
  bool deriveMaterial(AuthCallback& body) {
    const ApprovalSecret& secret = *m_approver.secret;
    const std::string& user = m_entry.Username;
    support::Result<crypto::SecureBytes> pepper = core::DerivePepper(secret.masterSecret.value, secret.passphrase.value);
    // Without a pepper there is nothing to send to the login server, so this ends the approval.
    // finish() is needed because the secret road has held the callback since the start of Run().
    if (!pepper) {
      audit("AUTH_ERROR", "Pepper derivation failed", "user=" + user + ", error=" + pepper.error().message());
      finish(secretReply(500, false, "", "Failed to derive authentication material"));
      return false;
    }
    support::Result<std::vector<std::string>> knock =
        core::DeriveKnockWords(secret.masterSecret.value, secret.passphrase.value, user, 12);
    std::size_t count = 0;
    // Unlike the pepper, failed knock words do not stop the approval: the failure is logged, the
    // count stays 0 and the callback still goes out.
    if (!knock) {
      audit("AUTH_WARNING", "Knock words derivation failed", "user=" + user + ", error=" + knock.error().message());
    } else {
      count = knock->size();
      for (std::string& w : *knock) crypto::WipeString(w);
    }
    audit("AUTH_INFO", "Knock words derived", "user=" + user + ", count=" + std::to_string(count));
    // Written last, when no exit that answers is left in this method, so the hex copy exists only
    // on the path where Run() sends and then wipes it.
    body.Pepper = support::HexEncode(*pepper);
    return true;
  }

  // The login server's answer to the callback, on the store queue.
  void settle(const support::Status& delivered) {
    // Runs once the delivery has ended and gives the request its one answer. The secret road
    // either completes the login or asks for another try. The proof road completes it too, but on
    // failure leaves the outcome for the poll.
    const std::string& user = m_entry.Username;
    const std::string& code = m_entry.Code;
    if (bySecret()) {
      // Given back whichever way the delivery went: after a failure the login stays pending, and
      // the person's next try must be able to claim it.
      endCallback();
      if (!delivered) {
        audit("AUTH_ERROR", "Callback to VELK server failed", "user=" + user + ", error=" + delivered.error().message());
        metrics::LoginEnded(metrics::LoginEnd::CallbackFailed);
        return m_respond(secretReply(500, false, "", "Failed to notify VELK server. Please try again."));
      }
      (void)m_auths.Remove(code);
      audit("AUTH_SUCCESS", "Auth completed successfully", "user=" + user + ", code=" + m_tag);
      metrics::LoginEnded(m_verified ? metrics::LoginEnd::Verified : metrics::LoginEnd::Approved);
      return m_respond(secretReply(200, true, "Authentication successful! You can close this window.", "", m_verified));
    }
    if (delivered) {
      // The login is done: once it is removed there is no callback left to give back.
      support::Result<bool> removed = m_auths.Remove(code);
      // Clearing the flag turns the endCallback() below into a no-op. If the removal failed or
      // found nothing to remove, the flag stays set and the callback is given back in the usual
      // way.
      if (removed && *removed) m_claimed = false;
      endCallback();
      // The trail has the approval before the approver hears of it.
      audit("API_AUTH_APPROVE", "Auth approved with callback", "user=" + user + ", code=" + m_tag);
      metrics::LoginEnded(m_verified ? metrics::LoginEnd::Verified : metrics::LoginEnd::Approved);
      return m_respond(sendAPIResponse(200, JSONObjectWriter()
                                                .Bool("success", true)
                                                .String("message", "Authentication successful")
                                                .Bool("verified", m_verified)
                                                .Finish()));
    }
    audit("API_AUTH_ERROR", "Callback to VELK server failed", "user=" + user + ", error=" + delivered.error().message());
    metrics::LoginEnded(metrics::LoginEnd::CallbackFailed);
    // The outcome waits for the poll before the login takes approvals again.
    const AuthResult outcome = this->outcome();
    support::Result<bool> offered = m_auths.OfferResult(code, outcome);
    endCallback();
    // A store error and a refused offer are logged alike, and the approver gets the same answer in
    // either case, since the approval itself was accepted.
    if (offered && *offered) {
      audit("API_AUTH_SUCCESS", "Auth result sent to poller", "user=" + user + ", code=" + m_tag);
    } else {
      refusal("API_AUTH_WARNING", "Result channel full", "code=" + m_tag);
    }
    m_respond(callbackPending());
  }

  const AreaContext& m_ctx;
  AuthStore& m_auths;
  const ApprovalKeyStore& m_approvalKeys;
  // The login as it was when the approval began. Later changes in the store do not show here, so
  // questions about the current state go to m_auths.
  const PendingLogin m_entry;
  const Approver m_approver;
  const Responder m_respond;
  // Built from m_entry.Code in the constructor, so it must stay declared after m_entry: members
  // are initialized in the order of their declaration.
  const std::string m_tag;
  // Set in checkKey() alone, when the enrolled key has approved.
  bool m_verified = false;
  // True while this approval holds the login's callback. It is what endCallback() goes by, so it
  // must follow the store's answer and not the attempt.
  bool m_claimed = false;
  AuthResult m_evidence;  // the evidence fields only
};

}  // namespace

// May return before respond has been called, because the outcome can depend on the login server's
// answer. The approval is made shared so that the pending callback can keep it alive until then.
void ApproveLogin(const AreaContext& context, AuthStore& auths, const ApprovalKeyStore& approvalKeys,
                  const PendingLogin& entry, Approver approver, Responder respond) {
  std::make_shared<Approval>(context, auths, approvalKeys, entry, std::move(approver), std::move(respond))->Run();
}

// Asks only for a colon somewhere and the ending ".duvo". For example "ann.lee:red-fox.duvo"
// passes, while "ann.lee.duvo" fails for want of the colon.
bool validAuthUsername(std::string_view username) {
  return username.find(':') != std::string_view::npos && username.ends_with(".duvo");
}

LoginApprovalArea::LoginApprovalArea(AreaContext context, AuthStore& auths, const ApprovalKeyStore& approvalKeys,
                                     TokenRecords& tokens)
    : m_ctx(std::move(context)),
      m_tokens(tokens),
      m_refusedSigners(m_ctx.clock, kRefusedSignedStartsPerSecond, kRefusedSignedStartsBurst),
      m_approvalKeys(approvalKeys),
      m_auths(auths) {
  // The handler captures this, so the area must live for as long as the store may call it. Logins
  // removed by the deadline that handleAPIAuthInit sets are reported there, with the same event
  // and metric.
  m_auths.WhenExpired([this](const std::string& code, const std::string& username) {
    audit("API_AUTH_EXPIRED", "Auth request expired", "code=" + BearerTag(code) + ", user=" + username);
    metrics::LoginEnded(metrics::LoginEnd::Expired);
  });
}

void LoginApprovalArea::RegisterRoutes(RouteTable& routes) {
  // Open routes ask for no access token, so their handlers do the checking. After the start,
  // status, result, approve and cancel each need the login's code; the pepper route alone asks for
  // the token.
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

// Gives the server ID once the signature, its age and its first use have all been checked, or else
// the finished refusal. The order goes from cheap to costly: address quota, header form,
// registered key, signature, and last the record of the request ID.
std::variant<std::string, Response> LoginApprovalArea::checkSignedInit(const Request& request,
                                                                       const std::string& serverID) {
  const std::string client = ClientAddress(request);
  const std::string quotaKey = network::QuotaKey(client);
  // Only looks at the quota; refuse() below is what draws from it. Correctly signed starts and
  // store failures therefore cost an address nothing, however many there are.
  if (m_refusedSigners.Exhausted(quotaKey)) {
    metrics::Refused(metrics::Refusal::RateLimit);
    refusal("RATE_LIMITED", "Too many refused signed requests from this address", client);
    return JSONErrorReply(429, "Too many refused signed requests from this address - slow down");
  }
  // Each refusal made here takes one unit from the address's quota before it is logged and
  // answered, so a bad request needs to leave through this lambda to be counted.
  auto refuse = [&](std::string_view why) -> Response {
    (void)m_refusedSigners.Take(quotaKey);
    refusal("API_AUTH_ERROR", "Signed request refused", client + ", server_id=" + serverID + ", " + std::string(why));
    return JSONErrorReply(401, "Signed request refused: " + std::string(why));
  };
  if (serverID.empty()) return refuse("server_id missing");
  const std::string id = request.Header(kWebhookIdHeader);
  const std::string timestamp = request.Header(kWebhookTimestampHeader);
  const std::string signature = request.Header(kWebhookSignatureHeader);
  auto refuseCheck = [&](WebhookCheck check) -> Response {
    switch (check) {
      case WebhookCheck::Missing: return refuse("webhook-id, webhook-timestamp and webhook-signature are all needed");
      case WebhookCheck::Malformed: return refuse("malformed signature headers");
      case WebhookCheck::Stale: return refuse("timestamp too old or too new");
      default: return refuse("bad signature");
    }
  };
  // What needs no key is checked before the registrations are read.
  if (WebhookCheck form = CheckWebhookHeaders(id, timestamp, signature, UnixNow()); form != WebhookCheck::Valid) {
    return refuseCheck(form);
  }
  support::Result<std::optional<ServerPublicKey>> publicKey = m_tokens.SigningKeyOf(serverID);
  if (!publicKey) return storeFailed(publicKey.error());
  if (!*publicKey) return refuse("unknown server");
  // Verified over the body as it arrived, not over the decoded fields: the same JSON with other
  // spacing is a different message to the signature.
  if (WebhookCheck check = VerifyWebhook(**publicKey, id, timestamp, signature, request.body, UnixNow());
      check != WebhookCheck::Valid) {
    return refuseCheck(check);
  }
  // Remembered beyond the tolerance on both sides, so a replay is refused for as long as it is fresh.
  support::Result<bool> first = m_auths.FirstUseOfRequestId(serverID + ":" + id, 2 * kWebhookTolerance);
  if (!first) return storeFailed(first.error());
  if (!*first) return refuse("replayed webhook-id");
  return serverID;
}

// Starts a login: the input is checked first, then a code is made and stored with its callback
// URL, and the caller gets the link for the person. Nothing is stored for the login until every
// check has passed, so a refused start takes no place among the pending ones.
Response LoginApprovalArea::handleAPIAuthInit(const Request& request) {
  const std::string client = ClientAddress(request);
  std::string username, serverAddr, serverID;
  if (support::Status decoded = support::DecodeJSONObject(
          request.body, {{"username", &username}, {"server_addr", &serverAddr}, {"server_id", &serverID}});
      !decoded) {
    refusal("API_AUTH_ERROR", "Invalid request format", decoded.error().message());
    return JSONErrorReply(400, "Invalid request format");
  }
  // A registered server may sign its start: checked against its registration, then counted against
  // that server's own quota instead of the address's and the strangers' caps.
  std::string signedBy;
  // A request that carries a signature must pass the check; it does not fall back to an unsigned
  // start when the check fails. From here on an empty signedBy means the start was unsigned.
  if (IsSignedRequest(request)) {
    std::variant<std::string, Response> checked = checkSignedInit(request, serverID);
    if (Response* refused = std::get_if<Response>(&checked)) return std::move(*refused);
    signedBy = std::get<std::string>(checked);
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
  // A literal address is checked now; a name's addresses when its callback connects.
  if (const std::string why = ServerAddressRefusal(serverAddr); !why.empty()) {
    refusal("API_AUTH_ERROR", "Server address refused", client + ", server=" + serverAddr + ", " + why);
    return JSONErrorReply(400, "Server address not allowed: " + why);
  }
  support::Result<std::string> code = generateAuthCode();
  if (!code) {
    audit("API_AUTH_ERROR", "Failed to generate auth code", code.error().message());
    return JSONErrorReply(500, "Internal server error");
  }
  // Logins the operator starts count toward no client's quota.
  const bool operatorCall = m_ctx.guard.hasValidToken(request);
  // Picks whose pending logins this one counts toward. The operator gets an empty key, a start
  // signed by "srv1" gets "server:srv1", and others get the key of their address. The prefix keeps
  // server IDs apart from address keys.
  const std::string quotaKey = operatorCall        ? std::string()
                               : !signedBy.empty() ? "server:" + signedBy
                                                   : network::QuotaKey(client);
  // The callback URL is built and stored now, from the address just checked, so the approval later
  // uses that one and takes none from the approver. A signed start goes in as Caller::Operator,
  // which spares it the caps for strangers.
  support::Result<AuthStore::Started> started = m_auths.Start({.code = *code,
                                                               .username = username,
                                                               .serverAddr = serverAddr,
                                                               .serverID = serverID,
                                                               .callbackURL = CallbackURL(serverAddr, *code),
                                                               .client = quotaKey,
                                                               .clientQuota = m_ctx.config.MaxPendingLoginsPerClient,
                                                               .caller = operatorCall || !signedBy.empty()
                                                                             ? Caller::Operator
                                                                             : Caller::Stranger});
  if (!started) return storeFailed(started.error());
  // This caller has too many logins open, whereas Full below means the service as a whole has;
  // hence the different status and the separate metric.
  if (*started == AuthStore::Started::ClientQuota) {
    refusal("API_AUTH_ERROR", "Too many pending logins from this address", client);
    if (!signedBy.empty()) return TooManyFromThisAddress("Too many pending logins for this server");
    return TooManyFromThisAddress("Too many pending logins from this address");
  }
  if (*started == AuthStore::Started::Full) {
    refusal("API_AUTH_ERROR", "Too many pending authentications", client);
    metrics::Refused(metrics::Refusal::Cap);
    return JSONErrorReply(503, "Too many pending authentications");
  }
  // The link names this service as every link it hands out does: its public URL when one is set (a
  // proxy in front may speak another scheme and port), else as the request named it. The name is
  // percent-encoded, so one with "#", "&", "+" or a blank survives the link's query.
  const std::string link = m_ctx.baseURL(request) + "/verify/" + *code + "?user=" + PercentEncode(username);
  // The trail gets a tag made from the code, not the code itself, because whoever has the code can
  // ask for this login's result or cancel it.
  audit("API_AUTH_INIT", signedBy.empty() ? "Auth flow initiated via API" : "Auth flow initiated by a signed request",
        "user=" + username + ", code=" + BearerTag(*code) + ", server=" + serverAddr + ", client=" + client +
            (signedBy.empty() ? "" : ", server_id=" + signedBy));
  // Captures the code by value, as the handler's locals are gone when the deadline comes. The
  // username comes back only if this call removed an expired login, so one that was completed or
  // cancelled in time is not logged as expired.
  AtSharedDeadline(m_ctx, m_auths.lifetime(), [this, code = *code] {
    support::Result<std::optional<std::string>> gone = m_auths.RemoveIfExpired(code);
    if (gone && *gone) {
      audit("API_AUTH_EXPIRED", "Auth request expired", "code=" + BearerTag(code) + ", user=" + **gone);
      metrics::LoginEnded(metrics::LoginEnd::Expired);
    }
  });
  JSONObjectWriter w;
  w.Bool("success", true).String("code", *code).String("verify_url", link);
  // Whole seconds, with any fraction cut off: a lifetime of 90.5 seconds is given as 90.
  w.Int("expires_in", std::chrono::duration_cast<std::chrono::seconds>(m_auths.lifetime()).count());
  return json(200, w);
}

// Reports on a login without touching its result, so it can be asked as often as needed. An
// unknown code gets the same "expired" answer as one whose time has run out.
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
    // An expired login that is still stored is removed on sight. If the removal fails, the caller
    // hears of the store and not of the expiry.
    if (support::Result<bool> removed = m_auths.Remove(code); !removed) return storeFailed(removed.error());
  }
  JSONObjectWriter w;
  w.Bool("success", true).String("status", "expired").Bool("verified", false);
  return json(200, w);
}

// The poll of a login server that the callback did not reach. What it finds was put there on the
// proof road, either by claim() through BeginCallback or by settle() through OfferResult.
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
      // No outcome yet is a normal answer with status 200, which tells the poller to ask again.
      if (!outcome) {
        w.String("status", "pending").Bool("verified", false);
        return json(200, w);
      }
      w.String("status", "approved").Bool("success", true);
      if (!outcome->Username.empty()) w.String("username", outcome->Username);
      w.Bool("verified", outcome->Verified);
      // One field stands for all three: checkKey() sets the key, the signature and the message
      // together or not at all.
      if (!outcome->ApprovalKey.empty()) {
        w.String("approval_key", outcome->ApprovalKey)
            .String("approval_signature", outcome->ApprovalSignature)
            .String("approval_message", outcome->ApprovalMessage);
      }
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
  // Answers the request as well as logging, so a caller must return right after it. It holds
  // respond by reference and must not be used once respond has been moved into ApproveLogin.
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
  // Empty means that no signature was sent, which checkKey() judges by whether a key is enrolled.
  // One that was sent must be 64 bytes, or 128 hex digits; any other is refused here and does not
  // count as a failed approval.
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
  const std::optional<PendingLogin>& entry = *loaded;
  // Compared before the expiry, so a caller who names the wrong user learns nothing about the
  // login's age and does not cause its removal.
  if (username != entry->Username) {
    return refuse("Username mismatch", "expected=" + entry->Username + ", got=" + username, 403, "Username mismatch");
  }
  if (entry->Expired) {
    // Removed before the answer, so a later try with this code finds no login and gets the 404
    // above in place of the 410.
    if (support::Result<bool> removed = m_auths.Remove(code); !removed) return respond(storeFailed(removed.error()));
    return refuse("Authentication code expired", "code=" + tag, 410, "Authentication code expired");
  }
  // The last use of respond and signatureBytes, both moved away. From here the approval owns the
  // answer, which may come after this handler has returned.
  ApproveLogin(m_ctx, m_auths, m_approvalKeys, *entry,
               {.road = ApprovalRoad::Proof, .signature = std::move(signatureBytes), .fingerprint = fingerprint},
               std::move(respond));
}

Response LoginApprovalArea::handleAPIAuthCancel(const Request& request) {
  std::string code;
  if (!support::DecodeJSONObject(request.body, {{"code", &code}})) return JSONErrorReply(400, "Invalid request format");
  if (code.empty()) return JSONErrorReply(400, "Missing code");
  // Loaded first only for the username in the trail, which the removal does not give back. The
  // login may be absent here, and the name is then left empty.
  support::Result<std::optional<PendingLogin>> entry = m_auths.Load(code);
  if (!entry) return storeFailed(entry.error());
  support::Result<bool> removed = m_auths.Remove(code);
  if (!removed) return storeFailed(removed.error());
  // Only the call that really removed the login logs and counts a cancellation. The answer is
  // success either way, so repeating a cancel does no harm.
  if (*removed) {
    const std::string user = *entry ? (*entry)->Username : std::string();
    audit("API_AUTH_CANCEL", "Auth cancelled via API", "user=" + user + ", code=" + BearerTag(code));
    metrics::LoginEnded(metrics::LoginEnd::Cancelled);
  }
  return sendAPIResponse(200, JSONObjectWriter().Bool("success", true).Finish());
}

// Guarded by the access token, and its malformed requests are logged through audit(), whereas the
// open start and approve routes log theirs through refusal().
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
