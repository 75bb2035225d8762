// The server set-up area: setup, poll, bootstrap token, bootstrap, heartbeat, list, removal and the
// fixed approval answer.
#include "internal/orv42/web/areas/server_setup/server_setup.h"

#include <atomic>

#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/log.h"
#include "internal/orv42/web/areas/login_approval/pending_auths.h"
#include "internal/orv42/web/transport/redact.h"
#include "internal/orv42/web/frame/area.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

Response json(int status, const JSONObjectWriter& w) { return sendAPIResponse(status, w.Finish()); }

// What a bootstrap hands the server: everything it needs to run, from its registration.
std::string bootstrapJSON(const ServerRegistration& reg) {
  JSONObjectWriter w;
  w.Bool("success", true);
  for (std::string_view key : {"fingerprint", "device_name", "dilithium_public", "dilithium_private", "ed25519_public",
                               "ed25519_private", "master_mnemonic", "pepper"}) {
    reg.WriteField(w, key);
  }
  w.Raw("users", "{}").Raw("word_counts", "{}").Raw("user_knock_words", "{}");
  w.Int("created_at", reg.RegisteredAt.seconds).Int("expires_at", reg.ExpiresAt.seconds);
  return w.Finish();
}

}  // namespace

ServerSetupArea::ServerSetupArea(AreaContext context, TokenStore& tokens, Clock::Duration setupLifetime,
                                 Clock::Duration pollWait)
    : m_ctx(std::move(context)),
      m_tokens(tokens),
      m_pending(m_ctx.clock, setupLifetime, PendingSetups::kDefaultCapacity,
                [this](const PendingServerRegistration& gone) {
                  audit("SERVER_SETUP_EXPIRED", "Server setup expired code=" + BearerTag(gone.Code), "INFO");
                }),
      m_pollWait(pollWait) {}

void ServerSetupArea::RegisterRoutes(RouteTable& routes) {
  // Routes that change the token database write the file before they answer: they wait for the
  // disk on the queue of file saves, not on the I/O thread and not behind memory-hard runs.
  auto post = [](std::string pattern, Placement placement) {
    return RouteRule{std::move(pattern), "POST", Guard::Open, ReplyStyle::JSON, placement};
  };
  routes.Add(post("/api/server/setup", Placement::Inline), [this](const Request& r) { return handleServerSetup(r); });
  // The poll waits up to 30 seconds on a timer and the result channel, holding no thread.
  routes.AddAsync(post("/api/server/poll", Placement::Inline),
                  [this](const Request& r, Responder respond) { handleServerPoll(r, std::move(respond)); });
  routes.Add({.pattern = "/api/server/token"}, [this](const Request& r) { return handleGetBootstrapToken(r); });
  routes.Add(post("/api/server/store-token", Placement::Files),
             [this](const Request& r) { return handleStoreBootstrapToken(r); });
  routes.Add(post("/api/server/bootstrap", Placement::Files), [this](const Request& r) { return handleServerBootstrap(r); });
  // A heartbeat only moves times in memory (they reach the file with the next save): no wait.
  routes.Add(post("/api/server/heartbeat", Placement::Inline), [this](const Request& r) { return handleServerHeartbeat(r); });
  routes.Add({.pattern = "/api/server/list", .guard = Guard::Token},
             [this](const Request& r) { return handleServerList(r); });
  // The operator's way to forget a server; like the other changes it answers after its save.
  routes.Add({.pattern = "/api/server/remove", .method = "POST", .guard = Guard::Token, .placement = Placement::Files},
             [this](const Request& r) { return handleServerRemove(r); });
  // Every method gets the same pointer to the route that registers servers.
  routes.Add({.pattern = "/api/server/approve"}, [this](const Request& r) { return handleServerApprove(r); });
}

void ServerSetupArea::audit(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogSystemEvent(event, message, details);
}

void ServerSetupArea::refusal(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogRefusal(event, message, details);
}

Response ServerSetupArea::handleServerSetup(const Request& request) {
  std::string serverID, address;
  if (support::Status decoded =
          support::DecodeJSONObject(request.body, {{"server_id", &serverID}, {"address", &address}});
      !decoded) {
    refusal("SERVER_SETUP_ERROR", "Invalid request", decoded.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  support::Result<std::string> code = generateAuthCode();
  if (!code) {
    audit("SERVER_SETUP_ERROR", "Failed to generate code", code.error().message());
    return JSONErrorReply(500, "Internal server error");
  }
  // The address carries a token that registers with this one code, never the access token: anyone
  // may ask for a setup code. Set-ups the operator asks for count toward no client's quota.
  const std::string registrationToken = generateBootstrapToken();
  const std::string client = ClientAddress(request);
  const bool operatorCall = m_ctx.guard.hasValidToken(request);
  PendingSetups::Started started =
      m_pending.Start(*code, address, registrationToken, operatorCall ? std::string() : network::QuotaKey(client),
                      m_ctx.config.MaxPendingSetupsPerClient);
  if (started.refusal == PendingSetups::Refusal::ClientQuota) {
    refusal("SERVER_SETUP_ERROR", "Too many pending server setups from this address", client);
    return TooManyFromThisAddress("Too many pending server setups from this address");
  }
  if (started.refusal == PendingSetups::Refusal::Full) {
    refusal("SERVER_SETUP_ERROR", "Too many pending server setups", client);
    return JSONErrorReply(503, "Too many pending server setups");
  }
  if (started.evicted) {
    audit("SERVER_SETUP_EVICTED", "Abandoned server setup evicted to make room code=" + BearerTag(started.evicted->Code),
          "INFO");
  }
  const std::string shown = m_ctx.baseURL(request) + "/register-identity?code=" + *code + "&type=server&id=pending";
  const std::string registerURL = shown + "&token=" + registrationToken;
  audit("SERVER_SETUP_INIT", "Server setup initiated code=" + BearerTag(*code), "client=" + client);
  JSONObjectWriter w;
  w.Bool("success", true).String("code", *code).String("register_url", registerURL);
  w.Int("expires_in", std::chrono::duration_cast<std::chrono::seconds>(m_pending.lifetime()).count());
  return json(200, w);
}

void ServerSetupArea::handleServerPoll(const Request& request, Responder respond) {
  std::string code;
  if (!support::DecodeJSONObject(request.body, {{"code", &code}})) return respond(JSONErrorReply(400, "Invalid request"));
  if (code.empty()) return respond(JSONErrorReply(400, "Code required"));
  const std::string tag = BearerTag(code);
  support::LogLine("🔍 Poll handler waiting for result on code: " + tag);
  std::shared_ptr<const PendingServerRegistration> entry = m_pending.Load(code);
  if (!entry) {
    if (m_pending.WasEvicted(code)) return respond(json(200, JSONObjectWriter().String("status", "expired")));
    support::LogLine("🔍 No pending registration found for code: " + tag);
    return respond(json(200, JSONObjectWriter().String("status", "not_found")));
  }
  if (m_pending.Expired(*entry)) {
    m_pending.RemoveAndClose(code);
    support::LogLine("🔍 Pending registration expired for code: " + tag);
    return respond(json(200, JSONObjectWriter().String("status", "expired")));
  }
  m_pending.Touch(*entry);
  auto channel = std::make_shared<SetupChannel>();
  // Whichever comes first answers: the result (or the channel's closing), the end of the wait, a
  // newer poll on the same code, or the service needing this connection for another client.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<std::shared_ptr<Clock::Timer>>();
  auto timerLock = std::make_shared<std::mutex>();
  auto pollID = std::make_shared<std::uint64_t>(0);
  auto giveUp = [entry, channel, answered, timer, timerLock, pollID, respond](bool closeConnection) {
    if (answered->exchange(true)) return false;
    channel->Unwait();
    {
      std::lock_guard lock(*timerLock);
      if (*timer) (*timer)->Cancel();
    }
    std::function<void()> own;
    {
      std::lock_guard lock(entry->mu);
      if (entry->ResultChan == channel) entry->ResultChan.reset();
      if (entry->PollID == *pollID) own = std::exchange(entry->SupersedePoll, nullptr);
    }
    Response pending = json(200, JSONObjectWriter().String("status", "pending"));
    if (closeConnection) pending.SetHeader("Connection", "close");
    respond(std::move(pending));
    return true;
  };
  std::function<void()> superseded;
  {
    // An earlier poll on this code is answered at once: only the newest poll waits.
    std::lock_guard lock(entry->mu);
    entry->ResultChan = channel;
    *pollID = ++entry->PollID;
    superseded = std::exchange(entry->SupersedePoll, [giveUp] { giveUp(false); });
  }
  if (superseded) superseded();
  respond.SetEvictionHandler([giveUp] { return giveUp(true); });
  {
    std::lock_guard lock(*timerLock);
    *timer = m_ctx.clock.After(m_pollWait, [tag, giveUp] {
      if (giveUp(false)) support::LogLine("⏱️ Poll timeout for code " + tag);
    });
  }
  channel->Wait([this, entry, answered, timer, timerLock, code, tag, pollID, respond](
                    std::shared_ptr<const core::ServerSetupResult> result) {
    if (answered->exchange(true)) return;
    {
      std::lock_guard lock(*timerLock);
      if (*timer) (*timer)->Cancel();
    }
    std::function<void()> own;
    {
      std::lock_guard lock(entry->mu);
      if (entry->PollID == *pollID) own = std::exchange(entry->SupersedePoll, nullptr);
    }
    support::LogLine("✅ Received result for code " + tag);
    m_pending.Remove(code, entry.get());
    respond(sendAPIResponse(200, result ? result->ToJSON() : std::string("null")));
  });
}

Response ServerSetupArea::handleGetBootstrapToken(const Request& request) {
  const std::string serverID = request.Query("server_id");
  if (serverID.empty()) return JSONErrorReply(400, "server_id required");
  // Without the access token the token goes to its first reader only (the server it was made for).
  const bool operatorCall = m_ctx.guard.hasValidToken(request);
  TokenStore::TokenReply reply = m_tokens.ReadToken(serverID, !operatorCall);
  switch (reply.status) {
    case TokenStore::Read::NoServer:
      return JSONErrorReply(404, "Server not found");
    case TokenStore::Read::NoToken:
      return JSONErrorReply(404, "No bootstrap token found for this server");
    case TokenStore::Read::Claimed:
      refusal("TOKEN_READ_REFUSED", "Bootstrap token already issued",
              "server=" + serverID + ", remote=" + ClientAddress(request));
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
    refusal("TOKEN_STORE_ERROR", "Invalid request", decoded.error().message());
    return JSONErrorReply(400, "Invalid request");
  }
  if (serverID.empty() || token.empty()) return JSONErrorReply(400, "Server ID and token required");
  const std::string client = ClientAddress(request);
  TokenStore::Storer storer{.operatorCall = m_ctx.guard.hasValidToken(request),
                            .client = network::QuotaKey(client),
                            .clientQuota = m_ctx.config.MaxUnregisteredTokensPerClient};
  WallTime expires;
  switch (m_tokens.StoreToken(serverID, token, storer, &expires)) {
    case TokenStore::Store::Claimed:
      refusal("TOKEN_STORE_ERROR", "Token already issued", "server=" + serverID + ", remote=" + client);
      return JSONErrorReply(403, "Token already issued");
    case TokenStore::Store::TooManyUnregistered:
      refusal("TOKEN_STORE_ERROR", "Too many unregistered tokens", "server=" + serverID + ", remote=" + client);
      return JSONErrorReply(503, "Too many unregistered tokens");
    case TokenStore::Store::ClientQuota:
      refusal("TOKEN_STORE_ERROR", "Too many unregistered tokens from this address",
              "server=" + serverID + ", remote=" + client);
      return TooManyFromThisAddress("Too many unregistered tokens from this address");
    case TokenStore::Store::SaveFailed:
      audit("TOKEN_STORE_ERROR", "Could not save the token file", "server=" + serverID);
      return JSONErrorReply(500, "Could not save the token file");
    case TokenStore::Store::Ok:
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
  switch (m_tokens.Bootstrap(serverID, token, &reg)) {
    case TokenStore::Boot::NoToken:
      refusal("BOOTSTRAP_ERROR", "No token found for server=" + serverID, "ERROR");
      return JSONErrorReply(401, "Invalid token");
    case TokenStore::Boot::Mismatch:
      refusal("BOOTSTRAP_ERROR", "Token mismatch for server=" + serverID, "ERROR");
      return JSONErrorReply(401, "Invalid token");
    case TokenStore::Boot::Expired:
      refusal("BOOTSTRAP_ERROR", "Token expired for server=" + serverID, "ERROR");
      return JSONErrorReply(401, "Token expired");
    case TokenStore::Boot::NoServer:
      refusal("BOOTSTRAP_ERROR", "Server not found server=" + serverID, "ERROR");
      return JSONErrorReply(404, "Server not found");
    case TokenStore::Boot::SaveFailed:
      audit("BOOTSTRAP_ERROR", "Could not save the token file", "server=" + serverID);
      return JSONErrorReply(500, "Could not save the token file");
    case TokenStore::Boot::Ok:
      break;
  }
  Response r = sendAPIResponse(200, bootstrapJSON(reg));
  audit("BOOTSTRAP_SUCCESS", "Server bootstrap completed server=" + serverID, "INFO");
  return r;
}

Response ServerSetupArea::handleServerHeartbeat(const Request& request) {
  std::string serverID;
  if (!support::DecodeJSONObject(request.body, {{"server_id", &serverID}})) return JSONErrorReply(400, "Invalid request");
  WallTime expires;
  if (serverID.empty() || !m_tokens.Heartbeat(serverID, &expires)) return JSONErrorReply(404, "Server not found");
  return json(200, JSONObjectWriter().String("status", "ok").String("expires_at", support::FormatRFC3339(expires)));
}

Response ServerSetupArea::handleServerList(const Request&) {
  std::vector<ServerRegistration> all = m_tokens.List();
  if (all.empty()) return sendAPIResponse(200, "null");
  std::string body = "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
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
  switch (m_tokens.Remove(serverID)) {
    case TokenStore::Removal::NoServer:
      audit("SERVER_REMOVE_ERROR", "Server not found server=" + serverID, "ERROR");
      return JSONErrorReply(404, "Server not found");
    case TokenStore::Removal::SaveFailed:
      audit("SERVER_REMOVE_ERROR", "Could not save the token file", "server=" + serverID);
      return JSONErrorReply(500, "Could not save the token file");
    case TokenStore::Removal::Ok:
      break;
  }
  audit("SERVER_REMOVED", "Server registration and bootstrap token removed server=" + serverID, "INFO");
  return json(200, JSONObjectWriter().Bool("success", true));
}

Response ServerSetupArea::handleServerApprove(const Request&) {
  return JSONErrorReply(400, "Use /api/identity/register for server registration");
}

}  // namespace orv42::web
