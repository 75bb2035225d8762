// The server set-up area: setup, poll, bootstrap token, bootstrap, heartbeat, list and the fixed
// approval answer.
#include "internal/orv42/web/server_setup.h"

#include <atomic>

#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/log.h"
#include "internal/orv42/web/pending_auths.h"
#include "internal/orv42/web/server.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

// Serves the life of a server from set-up to heartbeat over HTTP, keeping its state in two places:
// pending set-ups held in memory under a code, and registered servers with their bootstrap tokens
// in the token store. A set-up request creates a code and a registration URL, and a poll on that
// code waits for the result or times out and may be repeated. Once a server is registered, its ID
// and bootstrap token are exchanged for its keys, and heartbeats then report its expiry. Handlers
// decode and check the body before they touch either store, and report through the shared audit
// logger.
Response json(int status, const JSONObjectWriter& w) { return Server::sendAPIResponse(status, w.Finish()); }

// What a bootstrap hands the server: everything it needs to run, from its registration.
std::string bootstrapResponse(const ServerRegistration& reg) {
  // The body carries private keys, the master mnemonic and the pepper, so it belongs in the reply
  // alone and never in a log or audit line.
  JSONObjectWriter w;
  w.Bool("success", true).String("fingerprint", reg.Fingerprint);
  // An empty device name leaves the field out altogether, so a reader has to treat device_name as
  // optional.
  if (!reg.DeviceName.empty()) w.String("device_name", reg.DeviceName);
  WriteBytesOrNull(w, "dilithium_public", reg.DilithiumPublic);
  WriteBytesOrNull(w, "dilithium_private", reg.DilithiumPrivate);
  WriteBytesOrNull(w, "ed25519_public", reg.Ed25519Public);
  WriteBytesOrNull(w, "ed25519_private", reg.Ed25519Private);
  w.String("master_mnemonic", reg.MasterMnemonic);
  WriteBytesOrNull(w, "pepper", reg.Pepper);
  // These three fields are always present as empty objects; nothing from the registration fills
  // them.
  w.Raw("users", "{}").Raw("word_counts", "{}").Raw("user_knock_words", "{}");
  // Both times go out as integer seconds here, while the token and heartbeat replies send
  // expires_at as RFC 3339 text.
  w.Int("created_at", reg.RegisteredAt.seconds).Int("expires_at", reg.ExpiresAt.seconds);
  return w.Finish();
}

}  // namespace

// The expiry callback captures this and reports through m_server, so the area must stay at one
// address and the server must outlive the pending set-ups.
ServerSetupArea::ServerSetupArea(Server& server, Clock& clock, TokenStore& tokens, Clock::Duration setupLifetime,
                                 Clock::Duration pollWait)
    : m_server(server),
      m_tokens(tokens),
      m_pending(clock, setupLifetime, PendingSetups::kDefaultCapacity,
                [this](const PendingServerRegistration& gone) {
                  audit("SERVER_SETUP_EXPIRED", "Server setup expired code=" + gone.Code, "INFO");
                }),
      m_pollWait(pollWait) {}

// Each handler captures this, so the area has to live as long as the route table can call it.
void ServerSetupArea::RegisterRoutes(RouteTable& routes) {
  // Routes that change the token database write the file before they answer: they wait for the
  // disk on the worker pool, not on the I/O thread.
  auto post = [](std::string pattern, Placement placement) {
    // Guard::Open means the route lets everyone in; a handler that treats the operator differently
    // asks hasValidToken itself.
    return RouteSpec{std::move(pattern), "POST", Guard::Open, ReplyStyle::JSON, placement};
  };
  routes.Add(post("/api/server/setup", Placement::IO), [this](const Request& r) { return handleServerSetup(r); });
  // The poll waits up to 30 seconds on a timer and the result channel, holding no thread.
  routes.AddAsync(post("/api/server/poll", Placement::IO),
                  [this](const Request& r, Responder respond) { handleServerPoll(r, std::move(respond)); });
  routes.Add({.pattern = "/api/server/token"}, [this](const Request& r) { return handleGetBootstrapToken(r); });
  routes.Add(post("/api/server/store-token", Placement::Pool),
             [this](const Request& r) { return handleStoreBootstrapToken(r); });
  routes.Add(post("/api/server/bootstrap", Placement::Pool), [this](const Request& r) { return handleServerBootstrap(r); });
  routes.Add(post("/api/server/heartbeat", Placement::Pool), [this](const Request& r) { return handleServerHeartbeat(r); });
  // The token guard on this route is the only access check for the list, since the handler makes
  // none of its own.
  routes.Add({.pattern = "/api/server/list", .guard = Guard::Token},
             [this](const Request& r) { return handleServerList(r); });
  // Every method gets the same pointer to the route that registers servers.
  routes.Add({.pattern = "/api/server/approve"}, [this](const Request& r) { return handleServerApprove(r); });
}

// Callers pass either a severity word such as INFO or free text such as a decoder message as the
// details; the logger gets it unchanged.
void ServerSetupArea::audit(std::string_view event, std::string_view message, std::string_view details) const {
  m_server.auditLogger().LogSystemEvent(event, message, details);
}

Response ServerSetupArea::handleServerSetup(const Request& request) {
  std::string serverID, address;
  if (support::Status decoded =
          support::DecodeJSONObject(request.body, {{"server_id", &serverID}, {"address", &address}});
      !decoded) {
    audit("SERVER_SETUP_ERROR", "Invalid request", decoded.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  support::Result<std::string> code = generateAuthCode();
  if (!code) {
    audit("SERVER_SETUP_ERROR", "Failed to generate code", code.error().message());
    return JSONErrorReply(500, "Internal server error");
  }
  // The address carries a token that registers with this one code, never the access token: anyone
  // may ask for a setup code.
  const std::string registrationToken = generateBootstrapToken();
  // A null entry means the set-up was refused for want of room. The code and token made above are
  // then dropped without having been shown to anyone.
  std::shared_ptr<const PendingServerRegistration> entry = m_pending.Start(*code, address, registrationToken);
  if (!entry) {
    audit("SERVER_SETUP_ERROR", "Too many pending server setups", network::ExtractClientIP(request.remoteAddr));
    return JSONErrorReply(503, "Too many pending server setups");
  }
  // The URL is built in two steps so that the audit line can hold the part without the
  // registration token; only the reply carries the full one.
  const std::string shown = m_server.getBaseURL() + "/register-identity?code=" + *code + "&type=server&id=pending";
  const std::string registerURL = shown + "&token=" + registrationToken;
  audit("SERVER_SETUP_INIT", "Server setup initiated code=" + *code + ", url=" + shown, "INFO");
  JSONObjectWriter w;
  w.Bool("success", true).String("code", *code).String("register_url", registerURL);
  // The cast truncates to whole seconds: a lifetime of 90500 ms is reported as 90, so the client
  // never counts on more time than there is.
  w.Int("expires_in", std::chrono::duration_cast<std::chrono::seconds>(m_pending.lifetime()).count());
  return json(200, w);
}

// Answers through respond exactly once on every path. Bad input gets a 400, while an unknown,
// expired or still pending code gets a 200 whose status field tells them apart.
void ServerSetupArea::handleServerPoll(const Request& request, Responder respond) {
  std::string code;
  if (!support::DecodeJSONObject(request.body, {{"code", &code}})) return respond(JSONErrorReply(400, "Invalid request"));
  if (code.empty()) return respond(JSONErrorReply(400, "Code required"));
  support::LogLine("🔍 Poll handler waiting for result on code: " + code);
  std::shared_ptr<const PendingServerRegistration> entry = m_pending.Load(code);
  if (!entry) {
    support::LogLine("🔍 No pending registration found for code: " + code);
    return respond(json(200, JSONObjectWriter().String("status", "not_found")));
  }
  // An entry can still be found after its deadline, so the deadline is checked here as well,
  // before a channel is attached to it.
  if (m_pending.Expired(*entry)) {
    m_pending.RemoveAndClose(code);
    support::LogLine("🔍 Pending registration expired for code: " + code);
    return respond(json(200, JSONObjectWriter().String("status", "expired")));
  }
  auto channel = std::make_shared<SetupChannel>();
  {
    // An earlier poll's channel is dropped; that poll can no longer receive and ends at its wait.
    std::lock_guard lock(entry->mu);
    // ResultChan is also reset by the timeout below, so each change to it is made under the
    // entry's lock.
    entry->ResultChan = channel;
  }
  // Whichever comes first answers: the result (or the channel's closing), or the end of the wait.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The timer is made before the wait starts because the wait's callback keeps a pointer to it in
  // order to cancel it.
  std::shared_ptr<Clock::Timer> timer =
      m_server.clock().After(m_pollWait, [this, entry, channel, answered, code, respond] {
        // The exchange returns the old value: the first callback sees false and answers, the
        // second sees true and leaves. A separate read and write would let both answer.
        if (answered->exchange(true)) return;
        channel->Unwait();
        support::LogLine("⏱️ Poll timeout for code " + code);
        {
          std::lock_guard lock(entry->mu);
          // A later poll may have put its own channel here by now; clearing it without this
          // comparison would cut that poll off from its result.
          if (entry->ResultChan == channel) entry->ResultChan.reset();
        }
        // The set-up itself stays in place after a timeout, so the client can poll again with the
        // same code.
        respond(json(200, JSONObjectWriter().String("status", "pending")));
      });
  channel->Wait([this, entry, answered, timer, code, respond](std::shared_ptr<const ServerSetupResult> result) {
    if (answered->exchange(true)) return;
    timer->Cancel();
    support::LogLine("✅ Received result for code " + code);
    // The set-up is removed before the answer goes out, so a result is delivered to one poll only.
    m_pending.Remove(code, entry.get());
    // A closed channel arrives as a null result and is answered with the JSON literal null, still
    // with status 200.
    respond(Server::sendAPIResponse(200, result ? result->ToJSON() : std::string("null")));
  });
}

Response ServerSetupArea::handleGetBootstrapToken(const Request& request) {
  const std::string serverID = request.Query("server_id");
  if (serverID.empty()) return JSONErrorReply(400, "server_id required");
  // Without the access token the token goes to its first reader only (the server it was made for).
  const bool operatorCall = m_server.hasValidToken(request);
  // The second argument says whether this read counts as the one-time claim: false for the
  // operator, who can read without using up the server's turn, and true for everyone else.
  TokenStore::TokenReply reply = m_tokens.ReadToken(serverID, !operatorCall);
  switch (reply.status) {
    case TokenStore::Read::NoServer:
      return JSONErrorReply(404, "Server not found");
    case TokenStore::Read::NoToken:
      return JSONErrorReply(404, "No bootstrap token found for this server");
    case TokenStore::Read::Claimed:
      // The refusal records the server and the remote address but not the token.
      audit("TOKEN_READ_REFUSED", "Bootstrap token already issued",
            "server=" + serverID + ", remote=" + network::ExtractClientIP(request.remoteAddr));
      return JSONErrorReply(410, "Bootstrap token already issued");
    case TokenStore::Read::Ok:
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
    audit("TOKEN_STORE_ERROR", "Invalid request", decoded.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  if (serverID.empty() || token.empty()) return JSONErrorReply(400, "Server ID and token required");
  WallTime expires;
  // The operator's standing is passed to the store, which decides whether a token already issued
  // may be replaced; expires is read only after the Claimed case has returned.
  if (m_tokens.StoreToken(serverID, token, m_server.hasValidToken(request), &expires) == TokenStore::Store::Claimed) {
    audit("TOKEN_STORE_ERROR", "Token already issued",
          "server=" + serverID + ", remote=" + network::ExtractClientIP(request.remoteAddr));
    return JSONErrorReply(403, "Token already issued");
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
    audit("BOOTSTRAP_ERROR", "Invalid request", decoded.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  if (serverID.empty() || token.empty()) return JSONErrorReply(400, "Server ID and token required");
  ServerRegistration reg;
  // A missing token and a wrong one get the same 401 text, so the caller cannot tell them apart;
  // the audit line does. Only Ok leaves the switch, so reg is used only after a successful
  // bootstrap.
  switch (m_tokens.Bootstrap(serverID, token, &reg)) {
    case TokenStore::Boot::NoToken:
      audit("BOOTSTRAP_ERROR", "No token found for server=" + serverID, "ERROR");
      return JSONErrorReply(401, "Invalid token");
    case TokenStore::Boot::Mismatch:
      audit("BOOTSTRAP_ERROR", "Token mismatch for server=" + serverID, "ERROR");
      return JSONErrorReply(401, "Invalid token");
    case TokenStore::Boot::Expired:
      audit("BOOTSTRAP_ERROR", "Token expired for server=" + serverID, "ERROR");
      return JSONErrorReply(401, "Token expired");
    case TokenStore::Boot::NoServer:
      audit("BOOTSTRAP_ERROR", "Server not found server=" + serverID, "ERROR");
      return JSONErrorReply(404, "Server not found");
    case TokenStore::Boot::Ok:
      break;
  }
  Response r = Server::sendAPIResponse(200, bootstrapResponse(reg));
  // Success is recorded only after the reply has been built, so a failure while building it leaves
  // no success entry.
  audit("BOOTSTRAP_SUCCESS", "Server bootstrap completed server=" + serverID, "INFO");
  return r;
}

Response ServerSetupArea::handleServerHeartbeat(const Request& request) {
  std::string serverID;
  if (!support::DecodeJSONObject(request.body, {{"server_id", &serverID}})) return JSONErrorReply(400, "Invalid request");
  WallTime expires;
  // An empty ID is answered without asking the store, with the same 404 as an unknown one.
  if (serverID.empty() || !m_tokens.Heartbeat(serverID, &expires)) return JSONErrorReply(404, "Server not found");
  return json(200, JSONObjectWriter().String("status", "ok").String("expires_at", support::FormatRFC3339(expires)));
}

Response ServerSetupArea::handleServerList(const Request&) {
  std::vector<ServerRegistration> all = m_tokens.List();
  // With no servers the body is null rather than an empty array, so clients must accept both
  // forms.
  if (all.empty()) return Server::sendAPIResponse(200, "null");
  std::string body = "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The comma goes before every element but the first: two servers give [a,b] and one gives [a].
    if (i != 0) body += ',';
    body += all[i].ToJSON();
  }
  body += ']';
  return Server::sendAPIResponse(200, std::move(body));
}

// Answers the same 400 whatever the request holds, and changes no state.
Response ServerSetupArea::handleServerApprove(const Request&) {
  return JSONErrorReply(400, "Use /api/identity/register for server registration");
}

}  // namespace orv42::web
