// The server set-up area: setup, poll, bootstrap token, bootstrap, heartbeat, list, removal and the
// fixed approval answer.
#include "internal/orv42/web/areas/server_setup/server_setup.h"

#include <atomic>

#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/log.h"
#include "internal/orv42/web/stores/codes.h"
#include "internal/orv42/web/frame/area.h"
#include "internal/orv42/web/transport/redact.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

// Takes the writer by const reference, so a handler can pass a finished named writer as well as a
// chained temporary such as JSONObjectWriter().Bool("success", true). Finish() runs here, so
// callers hand over the writer with its fields set and don't close it themselves.
Response json(int status, const JSONObjectWriter& w) { return sendAPIResponse(status, w.Finish()); }

// What a bootstrap hands the server: everything it needs to run, from its registration.
std::string bootstrapJSON(const ServerRegistration& reg) {
  JSONObjectWriter w;
  w.Bool("success", true);
  // This list decides which registration fields go out, private keys and the mnemonic among them.
  // The returned text therefore belongs only in the answer to a bootstrap that ended in Boot::Ok,
  // not in a log or audit line.
  for (std::string_view key : {"fingerprint", "device_name", "dilithium_public", "dilithium_private", "ed25519_public",
                               "ed25519_private", "master_mnemonic", "pepper"}) {
    reg.WriteField(w, key);
  }
  // These three are constant empty objects, whatever the registration holds.
  w.Raw("users", "{}").Raw("word_counts", "{}").Raw("user_knock_words", "{}");
  // Both times go out as whole numbers of seconds here, while the token and heartbeat answers give
  // expires_at as RFC 3339 text. A client that reads both has to parse two forms.
  w.Int("created_at", reg.RegisteredAt.seconds).Int("expires_at", reg.ExpiresAt.seconds);
  return w.Finish();
}

}  // namespace

ServerSetupArea::ServerSetupArea(AreaContext context, SetupStore& setups, TokenRecords& tokens,
                                 IdentityRegistryStore& registry, Clock::Duration pollWait)
    : m_ctx(std::move(context)), m_tokens(tokens), m_registry(registry), m_setups(setups), m_pollWait(pollWait) {
  // The callback keeps a pointer to this area, so the area must still exist whenever the store
  // calls it. The timer started in handleServerSetup writes the same event for an expiry it finds
  // itself; change the wording in both places together.
  m_setups.WhenExpired([this](const std::string& code) {
    audit("SERVER_SETUP_EXPIRED", "Server setup expired code=" + BearerTag(code), "INFO");
  });
}

void ServerSetupArea::RegisterRoutes(RouteTable& routes) {
  // Routes that change the token database write the file before they answer: they wait for the
  // disk on the queue of file saves, not on the I/O thread and not behind memory-hard runs.
  auto post = [](std::string pattern, Placement placement) {
    // Guard::Open lets the request through without the access token. Handlers behind it that treat
    // the operator differently have to ask m_ctx.guard.hasValidToken themselves.
    return RouteRule{std::move(pattern), "POST", Guard::Open, ReplyStyle::JSON, placement};
  };
  routes.Add(post("/api/server/setup", Placement::Inline), [this](const Request& r) { return handleServerSetup(r); });
  // The poll waits up to 30 seconds on a timer and the result channel, holding no thread.
  routes.AddAsync(post("/api/server/poll", Placement::Inline),
                  [this](const Request& r, Responder respond) { handleServerPoll(r, std::move(respond)); });
  routes.Add({.pattern = "/api/server/token"}, [this](const Request& r) { return handleGetBootstrapToken(r); });
  routes.Add(post("/api/server/store-token", Placement::Files),
             [this](const Request& r) { return handleStoreBootstrapToken(r); });
  routes.Add(post("/api/server/bootstrap", Placement::Files),
             [this](const Request& r) { return handleServerBootstrap(r); });
  // A heartbeat only moves times in memory (they reach the file with the next save): no wait.
  routes.Add(post("/api/server/heartbeat", Placement::Inline),
             [this](const Request& r) { return handleServerHeartbeat(r); });
  // The list and remove handlers don't check the access token themselves. Guard::Token in their
  // rules is what keeps them to the operator, so dropping it would open them to everyone.
  routes.Add({.pattern = "/api/server/list", .guard = Guard::Token},
             [this](const Request& r) { return handleServerList(r); });
  // The operator's way to forget a server; like the other changes it answers after its save.
  routes.Add({.pattern = "/api/server/remove", .method = "POST", .guard = Guard::Token, .placement = Placement::Files},
             [this](const Request& r) { return handleServerRemove(r); });
  // Every method gets the same pointer to the route that registers servers.
  routes.Add({.pattern = "/api/server/approve"}, [this](const Request& r) { return handleServerApprove(r); });
}

// For completed changes and for failures on the server's own side, such as a code that could not
// be generated or a file that could not be saved. Where an open route logs a request it turned
// away, it goes through refusal() instead.
void ServerSetupArea::audit(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogSystemEvent(event, message, details);
}

void ServerSetupArea::refusal(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogRefusal(event, message, details);
}

// The error's text goes to the audit trail only; the caller gets the fixed reply. Handlers test
// the Result before they dereference it, which keeps a store that failed (this answer) apart from
// a store that answered "no such server" (a 404).
Response ServerSetupArea::storeFailed(const support::Error& error) const {
  refusal("SERVER_STORE_ERROR", "Store unavailable", error.message());
  return StoreUnavailableReply();
}

Response ServerSetupArea::handleServerSetup(const Request& request) {
  std::string serverID, address;
  if (support::Status decoded =
          support::DecodeJSONObject(request.body, {{"server_id", &serverID}, {"address", &address}});
      !decoded) {
    refusal("SERVER_SETUP_ERROR", "Invalid request", decoded.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  // The code and the registration token are both made before Start, because the store takes them
  // together with the address in one call. If no code can be made, the handler returns before
  // anything is stored.
  support::Result<std::string> code = generateAuthCode();
  if (!code) {
    audit("SERVER_SETUP_ERROR", "Failed to generate code", code.error().message());
    return JSONErrorReply(500, "Internal server error");
  }
  // The address carries a token that registers with this one code, never the access token: anyone
  // may ask for a setup code. Set-ups the operator asks for count toward no client's quota.
  const std::string registrationToken = generateBootstrapToken();
  // The audit lines name this address as it is, while the quota counts under the key that QuotaKey
  // derives from it.
  const std::string client = ClientAddress(request);
  const bool operatorCall = m_ctx.guard.hasValidToken(request);
  support::Result<SetupStore::Started> begun =
      m_setups.Start(*code, address, registrationToken, operatorCall ? std::string() : network::QuotaKey(client),
                     m_ctx.config.MaxPendingSetupsPerClient, operatorCall ? Caller::Operator : Caller::Stranger);
  // The outcome has two layers: an error means the store gave no answer, while a refusal inside
  // Started means it answered and declined. Only after both checks is the set-up pending, and only
  // then may the code be given out.
  if (!begun) return storeFailed(begun.error());
  const SetupStore::Started& started = *begun;
  if (started.refusal == PendingSetups::Refusal::ClientQuota) {
    refusal("SERVER_SETUP_ERROR", "Too many pending server setups from this address", client);
    return TooManyFromThisAddress("Too many pending server setups from this address");
  }
  if (started.refusal == PendingSetups::Refusal::Full) {
    refusal("SERVER_SETUP_ERROR", "Too many pending server setups", client);
    metrics::Refused(metrics::Refusal::Cap);
    return JSONErrorReply(503, "Too many pending server setups");
  }
  // A successful start can cost another pending set-up its place. The one dropped is audited by
  // its tag, so the trail explains why that code stopped working.
  if (!started.evictedCode.empty()) {
    audit("SERVER_SETUP_EVICTED", "Abandoned server setup evicted to make room code=" + BearerTag(started.evictedCode),
          "INFO");
  }
  const std::string shown = m_ctx.baseURL(request) + "/register-identity?code=" + *code + "&type=server&id=pending";
  // The full address, registration token included, goes only into the answer. The audit line below
  // carries just the code's tag.
  const std::string registerURL = shown + "&token=" + registrationToken;
  audit("SERVER_SETUP_INIT", "Server setup initiated code=" + BearerTag(*code), "client=" + client);
  // The lambda owns a copy of the code, since the local is gone long before the deadline. The
  // event is written only when RemoveIfExpired succeeded and returned true; a store error or a
  // set-up that wasn't removed here passes silently, so one already dealt with isn't reported as
  // expired.
  AtSharedDeadline(m_ctx, m_setups.lifetime(), [this, code = *code] {
    support::Result<bool> gone = m_setups.RemoveIfExpired(code);
    if (gone && *gone) audit("SERVER_SETUP_EXPIRED", "Server setup expired code=" + BearerTag(code), "INFO");
  });
  JSONObjectWriter w;
  w.Bool("success", true).String("code", *code).String("register_url", registerURL);
  // The cast drops fractions: a lifetime of 90.9 seconds would be announced as 90, so the client
  // is not told a longer time than the code has.
  w.Int("expires_in", std::chrono::duration_cast<std::chrono::seconds>(m_setups.lifetime()).count());
  return json(200, w);
}

// Answers through respond instead of a return value: the early checks answer at once, otherwise
// the answer comes from the callback given to Poll. A new path here must call respond itself, or
// the client is left waiting.
void ServerSetupArea::handleServerPoll(const Request& request, Responder respond) {
  std::string code;
  if (!support::DecodeJSONObject(request.body, {{"code", &code}}))
    return respond(JSONErrorReply(400, "Invalid request"));
  if (code.empty()) return respond(JSONErrorReply(400, "Code required"));
  const std::string tag = BearerTag(code);
  support::LogLine("🔍 Poll handler waiting for result on code: " + tag);
  // respond is copied into the callback, not moved, because the eviction handler is set on it
  // after Poll returns. The callback holds the tag and not the code, so its log lines cannot show
  // the code.
  std::function<bool()> giveUp =
      m_setups.Poll(code, m_pollWait, [this, tag, respond](support::Result<PollOutcome> ended) {
        if (!ended) return respond(storeFailed(ended.error()));
        // All four outcomes answer 200, so the client must read the body to tell them apart. The
        // first three carry a "status" field; a result is sent exactly as the store holds it, with
        // nothing added here.
        switch (ended->kind) {
          case PollOutcome::Kind::NotFound:
            support::LogLine("🔍 No pending registration found for code: " + tag);
            return respond(json(200, JSONObjectWriter().String("status", "not_found")));
          case PollOutcome::Kind::Expired:
            support::LogLine("🔍 Pending registration expired for code: " + tag);
            return respond(json(200, JSONObjectWriter().String("status", "expired")));
          case PollOutcome::Kind::Pending: {
            // Pending can come with or without a timeout, and only the timeout is logged. With the
            // default wait, a registration after 12 seconds ends the poll with its result, while
            // none within 30 seconds gives "pending" and the client has to ask again. The
            // connection header depends on closeConnection alone.
            if (ended->timedOut) support::LogLine("⏱️ Poll timeout for code " + tag);
            Response pending = json(200, JSONObjectWriter().String("status", "pending"));
            if (ended->closeConnection) pending.SetHeader("Connection", "close");
            return respond(std::move(pending));
          }
          case PollOutcome::Kind::Result:
            support::LogLine("✅ Received result for code " + tag);
            return respond(sendAPIResponse(200, std::move(ended->resultJSON)));
        }
      });
  // Gives the responder the means to end this wait early, and passes on the bool that the store's
  // function returns.
  respond.SetEvictionHandler([giveUp] { return giveUp(); });
}

Response ServerSetupArea::handleGetBootstrapToken(const Request& request) {
  const std::string serverID = request.Query("server_id");
  if (serverID.empty()) return JSONErrorReply(400, "server_id required");
  // Without the access token the token goes to its first reader only (the server it was made for).
  const bool operatorCall = m_ctx.guard.hasValidToken(request);
  // The second argument is the claim flag. A call without the access token passes true, so its
  // successful read uses up the one issue and a later such call gets 410. The operator passes
  // false and can look without taking the token from the server.
  support::Result<TokenRecords::TokenReply> read = m_tokens.ReadToken(serverID, !operatorCall);
  if (!read) return storeFailed(read.error());
  const TokenRecords::TokenReply& reply = *read;
  // Only Ok leaves the switch; every other case returns. The two 404 answers differ in text alone:
  // one means an unknown server, the other a known server with no token.
  switch (reply.status) {
    case TokenRecords::Read::NoServer:
      return JSONErrorReply(404, "Server not found");
    case TokenRecords::Read::NoToken:
      return JSONErrorReply(404, "No bootstrap token found for this server");
    case TokenRecords::Read::Claimed:
      refusal("TOKEN_READ_REFUSED", "Bootstrap token already issued",
              "server=" + serverID + ", remote=" + ClientAddress(request));
      return JSONErrorReply(410, "Bootstrap token already issued");
    case TokenRecords::Read::Ok:
      break;
  }
  JSONObjectWriter w;
  w.String("server_id", serverID)
      .String("bootstrap_token", reply.token)
      .String("expires_at", support::FormatRFC3339(reply.expiresAt));
  return json(200, w);
}

Response ServerSetupArea::handleStoreBootstrapToken(const Request& request) {
  std::string serverID, token;
  if (support::Status decoded =
          support::DecodeJSONObject(request.body, {{"server_id", &serverID}, {"bootstrap_token", &token}});
      !decoded) {
    refusal("TOKEN_STORE_ERROR", "Invalid request", decoded.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  if (serverID.empty() || token.empty()) return JSONErrorReply(400, "Server ID and token required");
  const std::string client = ClientAddress(request);
  // The caps are applied inside StoreToken, not here, so that checking and storing can be one
  // step. Unlike in the set-up handler, the quota key is filled in for the operator too;
  // operatorCall is what tells the two apart.
  TokenRecords::Storer storer{.operatorCall = m_ctx.guard.hasValidToken(request),
                            .client = network::QuotaKey(client),
                            .clientQuota = m_ctx.config.MaxUnregisteredTokensPerClient};
  // Filled in by StoreToken and read only after the switch, when the result was Ok.
  WallTime expires;
  support::Result<TokenRecords::Store> stored = m_tokens.StoreToken(serverID, token, storer, &expires);
  if (!stored) return storeFailed(stored.error());
  switch (*stored) {
    case TokenRecords::Store::Claimed:
      refusal("TOKEN_STORE_ERROR", "Token already issued", "server=" + serverID + ", remote=" + client);
      return JSONErrorReply(403, "Token already issued");
    case TokenRecords::Store::TooManyUnregistered:
      refusal("TOKEN_STORE_ERROR", "Too many unregistered tokens", "server=" + serverID + ", remote=" + client);
      metrics::Refused(metrics::Refusal::Cap);
      return JSONErrorReply(503, "Too many unregistered tokens");
    case TokenRecords::Store::ClientQuota:
      refusal("TOKEN_STORE_ERROR", "Too many unregistered tokens from this address",
              "server=" + serverID + ", remote=" + client);
      return TooManyFromThisAddress("Too many unregistered tokens from this address");
    // A failed save must not look like success, or the server would rely on a token that may not
    // outlast a restart. It goes to audit() because the fault is not the caller's.
    case TokenRecords::Store::SaveFailed:
      audit("TOKEN_STORE_ERROR", "Could not save the token file", "server=" + serverID);
      return JSONErrorReply(500, "Could not save the token file");
    case TokenRecords::Store::Ok:
      break;
  }
  audit("TOKEN_STORED", "Bootstrap token stored server=" + serverID + ", expires=" + support::FormatRFC3339(expires),
        "INFO");
  return json(200, JSONObjectWriter().Bool("success", true));
}

Response ServerSetupArea::handleServerBootstrap(const Request& request) {
  std::string serverID, token;
  if (support::Status decoded =
          support::DecodeJSONObject(request.body, {{"server_id", &serverID}, {"bootstrap_token", &token}});
      !decoded) {
    refusal("BOOTSTRAP_ERROR", "Invalid request", decoded.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  if (serverID.empty() || token.empty()) return JSONErrorReply(400, "Server ID and token required");
  ServerRegistration reg;
  // reg is an output that counts only when the result is Ok; the other cases return before it is
  // read.
  support::Result<TokenRecords::Boot> booted = m_tokens.Bootstrap(serverID, token, &reg);
  if (!booted) return storeFailed(booted.error());
  switch (*booted) {
    // NoToken and Mismatch give the caller the same 401 and text; only the audit line tells which
    // it was.
    case TokenRecords::Boot::NoToken:
      refusal("BOOTSTRAP_ERROR", "No token found for server=" + serverID, "ERROR");
      return JSONErrorReply(401, "Invalid token");
    case TokenRecords::Boot::Mismatch:
      refusal("BOOTSTRAP_ERROR", "Token mismatch for server=" + serverID, "ERROR");
      return JSONErrorReply(401, "Invalid token");
    case TokenRecords::Boot::Expired:
      refusal("BOOTSTRAP_ERROR", "Token expired for server=" + serverID, "ERROR");
      return JSONErrorReply(401, "Token expired");
    case TokenRecords::Boot::NoServer:
      refusal("BOOTSTRAP_ERROR", "Server not found server=" + serverID, "ERROR");
      return JSONErrorReply(404, "Server not found");
    case TokenRecords::Boot::SaveFailed:
      audit("BOOTSTRAP_ERROR", "Could not save the token file", "server=" + serverID);
      return JSONErrorReply(500, "Could not save the token file");
    case TokenRecords::Boot::Ok:
      break;
  }
  Response r = sendAPIResponse(200, bootstrapJSON(reg));
  audit("BOOTSTRAP_SUCCESS", "Server bootstrap completed server=" + serverID, "INFO");
  return r;
}

Response ServerSetupArea::handleServerHeartbeat(const Request& request) {
  std::string serverID;
  if (!support::DecodeJSONObject(request.body, {{"server_id", &serverID}}))
    return JSONErrorReply(400, "Invalid request");
  // An empty id is answered like an unknown server, with 404, where the other handlers here answer
  // 400.
  if (serverID.empty()) return JSONErrorReply(404, "Server not found");
  WallTime expires;
  support::Result<bool> beat = m_tokens.Heartbeat(serverID, &expires);
  if (!beat) return storeFailed(beat.error());
  // The result has three states: an error gives the store's failure reply, false means no such
  // server, and true means the times were moved and expires holds the new end.
  if (!*beat) return JSONErrorReply(404, "Server not found");
  return json(200, JSONObjectWriter().String("status", "ok").String("expires_at", support::FormatRFC3339(expires)));
}

Response ServerSetupArea::handleServerList(const Request&) {
  support::Result<std::vector<ServerRegistration>> listed = m_tokens.List();
  if (!listed) return storeFailed(listed.error());
  const std::vector<ServerRegistration>& all = *listed;
  // An empty list is sent as the JSON value null, not as [], so clients must accept both null and
  // an array.
  if (all.empty()) return sendAPIResponse(200, "null");
  std::string body = "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The comma goes before each entry but the first, so two entries a and b give [a,b] with none
    // trailing.
    if (i != 0) body += ',';
    body += all[i].ToJSON();
  }
  body += ']';
  return sendAPIResponse(200, std::move(body));
}

Response ServerSetupArea::handleServerRemove(const Request& request) {
  std::string serverID;
  if (support::Status decoded = support::DecodeJSONObject(request.body, {{"server_id", &serverID}}); !decoded) {
    audit("SERVER_REMOVE_ERROR", "Invalid request", decoded.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  if (serverID.empty()) return JSONErrorReply(400, "Server ID required");
  // Out of the identity registry first, so that /api/server/auth no longer hands out its keys; should
  // the token database then fail, a retry finds the registration there and removes it.
  support::Result<IdentityPtr> unregistered = m_registry.RevokeServer(serverID);
  if (!unregistered) return storeFailed(unregistered.error());
  support::Result<TokenRecords::Removal> removed = m_tokens.Remove(serverID);
  if (!removed) return storeFailed(removed.error());
  // NoServer is an error only if the registry didn't know the server either. If RevokeServer
  // returned an identity, the break leads to the success answer; if it returned null, the answer
  // is 404. After a first try that revoked the identity but could not reach the token database, a
  // retry gets null from the registry and Ok from Remove, and so still succeeds.
  switch (*removed) {
    case TokenRecords::Removal::NoServer:
      // Only the registry knew it (the token database lost it first): forgotten all the same.
      if (*unregistered) break;
      audit("SERVER_REMOVE_ERROR", "Server not found server=" + serverID, "ERROR");
      return JSONErrorReply(404, "Server not found");
    case TokenRecords::Removal::SaveFailed:
      audit("SERVER_REMOVE_ERROR", "Could not save the token file", "server=" + serverID);
      return JSONErrorReply(500, "Could not save the token file");
    case TokenRecords::Removal::Ok:
      break;
  }
  audit("SERVER_REMOVED", "Server registration and bootstrap token removed server=" + serverID, "INFO");
  return json(200, JSONObjectWriter().Bool("success", true));
}

// Reads nothing from the request and changes nothing, so the answer is the same whatever the body.
Response ServerSetupArea::handleServerApprove(const Request&) {
  return JSONErrorReply(400, "Use /api/identity/register for server registration");
}

}  // namespace orv42::web
