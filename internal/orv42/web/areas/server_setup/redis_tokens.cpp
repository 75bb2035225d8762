// The token database in the shared store: the callers of the scripts (tokens_*.lua beside this file).
#include "internal/orv42/web/areas/server_setup/redis_tokens.h"

#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/store/key_schema.h"
#include "internal/orv42/support/json.h"
#include "orv42_web_lua/tokens_bootstrap.h"
#include "orv42_web_lua/tokens_expire.h"
#include "orv42_web_lua/tokens_heartbeat.h"
#include "orv42_web_lua/tokens_read.h"
#include "orv42_web_lua/tokens_register.h"
#include "orv42_web_lua/tokens_remove.h"
#include "orv42_web_lua/tokens_store.h"

namespace orv42::web {

namespace {

using store::RedisReply;

namespace keys = store::keys;

std::string k(std::string_view name) { return std::string(name); }

// The keys of the scripts that change a registration together with every token record.
template <typename Keys>
Keys everyTokenKey() {
  // Designated initialisers must follow the order in which the struct declares its fields, so a
  // script's key struct with another order or other names fails to compile here instead of mixing
  // up keys.
  return Keys{.servers = k(keys::kServers),
              .seen = k(keys::kServersSeen),
              .server_tokens = k(keys::kServersToken),
              .tokens = k(keys::kTokens),
              .claimed = k(keys::kTokensClaimed),
              .loose = k(keys::kTokensLoose),
              .owner = k(keys::kTokensOwner),
              .per_client = k(keys::kTokensPerClient),
              .loose_expiry = k(keys::kTokensLooseExpiry)};
}

// The times live in a hash of their own, apart from the registration's JSON, so a heartbeat
// rewrites one short string. The bar cannot occur in an RFC 3339 time, which lets applySeen()
// split on the first one.
std::string seenOf(WallTime lastSeen, WallTime expiresAt) {
  return support::FormatRFC3339Nano(lastSeen) + "|" + support::FormatRFC3339Nano(expiresAt);
}

support::Status applySeen(ServerRegistration& r, std::string_view seen) {
  // No stored times means the registration keeps those from its own JSON.
  if (seen.empty()) return {};
  const std::size_t bar = seen.find('|');
  std::optional<WallTime> last = support::ParseRFC3339(seen.substr(0, bar));
  // Without a bar the whole string is read as the first time and the second is missing, which
  // counts as damaged. Both are parsed before either is assigned, so a failure leaves the
  // registration as it was.
  std::optional<WallTime> expires =
      bar == std::string_view::npos ? std::nullopt : support::ParseRFC3339(seen.substr(bar + 1));
  if (!last || !expires) return support::Fail("times of server " + r.ServerID + " are damaged in the store");
  r.LastSeen = *last;
  r.ExpiresAt = *expires;
  return {};
}

// Wraps the one record in a database holding nothing else, such as
// {"bootstrap_tokens":{"srv1":...}}, so DecodeTokenDatabase stays the one place that knows the
// record's format.
support::Result<BootstrapTokenInfo> tokenFrom(const std::string& id, const std::string& json) {
  std::string text = R"({"bootstrap_tokens":{)";
  // The ID is written as a JSON string, since a quote or backslash in it would otherwise break the
  // text around it.
  support::AppendJSONString(text, id);
  text += ":" + json + "}}";
  TRY_ASSIGN(TokenDatabase db, DecodeTokenDatabase(text));
  auto it = db.BootstrapTokens.find(id);
  // The decoder can succeed and still yield no entry for the ID; that is an error here, not an
  // absent token.
  if (it == db.BootstrapTokens.end()) return support::Fail("token of server " + id + " is empty in the store");
  return it->second;
}

// A registration as the store holds it, with its times and its token copy.
support::Result<ServerRegistration> registrationFrom(const std::string& id, const std::string& json,
                                                     std::string_view seen, const std::string& tokenCopy) {
  std::string text = R"({"servers":{)";
  support::AppendJSONString(text, id);
  text += ":" + json + "}}";
  support::Result<TokenDatabase> db = DecodeTokenDatabase(text);
  // The joined text is a second copy of the whole registration, wiped before the decoder's result
  // is looked at so that a failed decode wipes it too.
  crypto::WipeString(text);
  if (!db) return std::unexpected(std::move(db).error());
  auto it = db->Servers.find(id);
  if (it == db->Servers.end()) return support::Fail("registration of server " + id + " is empty in the store");
  ServerRegistration r = std::move(it->second);
  // The separate records win over the JSON: the times are replaced when there are any, and so are
  // the token and its expiry when a copy is given.
  TRY(applySeen(r, seen));
  if (!tokenCopy.empty()) {
    TRY_ASSIGN(BootstrapTokenInfo copy, tokenFrom(id, tokenCopy));
    r.BootstrapToken = copy.Token;
    r.TokenExpiresAt = copy.ExpiresAt;
  }
  return r;
}

// A hash of the store as a map.
support::Result<std::map<std::string, std::string>> hashOf(store::RedisPool& pool, const std::string& key) {
  TRY_ASSIGN(RedisReply r, pool.Command({"HGETALL", key}));
  std::map<std::string, std::string> out;
  // HGETALL answers with one flat list of field, value, field, value; the bound i + 1 leaves out a
  // last field without a value. A missing hash gives an empty map.
  for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2)
    out[r.elements[i].text] = std::move(r.elements[i + 1].text);
  return out;
}

}  // namespace

RedisTokens::RedisTokens(store::RedisPool& pool, std::function<WallTime()> now) : m_pool(pool), m_now(std::move(now)) {}

support::Status RedisTokens::Register(ServerRegistration registration) {
  const std::string record = BootstrapTokenInfo{registration.BootstrapToken, registration.TokenExpiresAt}.ToJSON();
  // The call is a named variable, not a temporary, so that its copy of the registration can be
  // wiped once it has run, whether or not it succeeded.
  lua::TokensRegister call{.keys = everyTokenKey<lua::TokensRegister::Keys>(),
                           .args = {.id = registration.ServerID,
                                    .registration = registration.ToJSON(),
                                    .seen = seenOf(registration.LastSeen, registration.ExpiresAt),
                                    .token = record}};
  support::Result<RedisReply> r = m_pool.RunDurable(call);
  crypto::WipeString(call.args.registration);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

support::Result<TokenRecords::TokenReply> RedisTokens::ReadToken(const std::string& serverID, bool claim) {
  const lua::TokensRead read{.keys = {.servers = k(keys::kServers),
                                      .server_tokens = k(keys::kServersToken),
                                      .tokens = k(keys::kTokens),
                                      .claimed = k(keys::kTokensClaimed)},
                             .args = {.id = serverID, .claim = claim ? "1" : "0"}};
  // A claim is answered only once it would outlive the loss of the store's primary: a token is
  // handed to one reader only.
  TRY_ASSIGN(RedisReply r, claim ? m_pool.RunDurable(read) : m_pool.Run(read));
  // An empty reply gives an empty status, which matches none of the answers below and ends as a
  // failure.
  const std::string status = r.elements.empty() ? std::string() : r.elements[0].text;
  if (status == "noserver") return TokenRecords::TokenReply{TokenRecords::Read::NoServer, {}, {}};
  if (status == "notoken") return TokenRecords::TokenReply{TokenRecords::Read::NoToken, {}, {}};
  if (status == "claimed") return TokenRecords::TokenReply{TokenRecords::Read::Claimed, {}, {}};
  if (status != "ok" || r.elements.size() < 2) return support::Fail("tokens_read gave no answer");
  TRY_ASSIGN(BootstrapTokenInfo info, tokenFrom(serverID, r.elements[1].text));
  // The expiry is passed along with the token and not judged here; Bootstrap() is where the time
  // is compared.
  return TokenRecords::TokenReply{TokenRecords::Read::Ok, info.Token, info.ExpiresAt};
}

support::Result<TokenRecords::Store> RedisTokens::StoreToken(const std::string& serverID, const std::string& token,
                                                           const TokenRecords::Storer& storer, WallTime* expiresAt) {
  // Both expiries and the time sent to the script come from this one reading. Only the script
  // finds out whether the server is registered, so it is given a record for each case and its
  // reply tells which one it used.
  const WallTime now = Now();
  const WallTime expiry = now.Plus(kBootstrapTokenLifetime);
  const WallTime looseExpiry = now.Plus(kLooseTokenLifetime);
  // Milliseconds are cut off, not rounded: 12 seconds and 345678901 nanoseconds give 12345.
  const auto unixMs = [](WallTime t) { return std::to_string(t.seconds * 1000 + t.nanos / 1000000); };
  TRY_ASSIGN(RedisReply r,
             m_pool.RunDurable(lua::TokensStore{.keys = {.servers = k(keys::kServers),
                                                  .server_tokens = k(keys::kServersToken),
                                                  .tokens = k(keys::kTokens),
                                                  .claimed = k(keys::kTokensClaimed),
                                                  .loose = k(keys::kTokensLoose),
                                                  .owner = k(keys::kTokensOwner),
                                                  .per_client = k(keys::kTokensPerClient),
                                                  .loose_expiry = k(keys::kTokensLooseExpiry)},
                                         .args = {.id = serverID,
                                                  .record = BootstrapTokenInfo{token, expiry}.ToJSON(),
                                                  .by_operator = storer.operatorCall ? "1" : "0",
                                                  .client = storer.client,
                                                  .quota = std::to_string(storer.clientQuota),
                                                  .most_loose = std::to_string(TokenStore::kMaxUnregisteredTokens),
                                                  .loose_record = BootstrapTokenInfo{token, looseExpiry}.ToJSON(),
                                                  .now = unixMs(now),
                                                  .loose_expiry = unixMs(looseExpiry)}}));
  if (r.text == "claimed") return TokenRecords::Store::Claimed;
  if (r.text == "toomany") return TokenRecords::Store::TooManyUnregistered;
  if (r.text == "quota") return TokenRecords::Store::ClientQuota;
  if (r.text != "ok" && r.text != "ok-loose") return support::Fail("tokens_store gave no answer");
  // Written only on success, and with the expiry of the record really stored: "ok-loose" stands
  // for the token of a server not yet registered. The pointer may be null.
  if (expiresAt) *expiresAt = r.text == "ok-loose" ? looseExpiry : expiry;
  return TokenRecords::Store::Ok;
}

support::Result<TokenRecords::Boot> RedisTokens::Bootstrap(const std::string& serverID, const std::string& token,
                                                         ServerRegistration* out) {
  // The token is checked here and used up by a script, with time between the two. The script is
  // given the exact record that was checked and answers "changed" when another has taken its
  // place; then the check starts afresh, eight times at most.
  for (int attempt = 0; attempt < 8; ++attempt) {
    TRY_ASSIGN(RedisReply held, m_pool.Command({"HGET", k(keys::kTokens), serverID}));
    if (held.IsNil()) return TokenRecords::Boot::NoToken;
    TRY_ASSIGN(BootstrapTokenInfo info, tokenFrom(serverID, held.text));
    // The comparison takes the same time wherever the tokens differ. It comes before the expiry
    // test, so only a caller with the right token is told that it has expired.
    if (!crypto::ConstantTimeEquals(info.Token, token)) return TokenRecords::Boot::Mismatch;
    const WallTime now = Now();
    // A token is still good at the very moment of its expiry. Removing the record needs no durable
    // run: if the removal were lost, the next attempt would find the token expired and remove it
    // again.
    if (now > info.ExpiresAt) {
      TRY(m_pool.Run(lua::TokensExpire{.keys = {.tokens = k(keys::kTokens),
                                                .loose = k(keys::kTokensLoose),
                                                .owner = k(keys::kTokensOwner),
                                                .per_client = k(keys::kTokensPerClient),
                                                .loose_expiry = k(keys::kTokensLooseExpiry)},
                                       .args = {.id = serverID, .record = held.text}}));
      return TokenRecords::Boot::Expired;
    }
    TRY_ASSIGN(RedisReply r,
               m_pool.RunDurable(lua::TokensBootstrap{.keys = {.servers = k(keys::kServers),
                                                        .seen = k(keys::kServersSeen),
                                                        .server_tokens = k(keys::kServersToken),
                                                        .tokens = k(keys::kTokens),
                                                        .claimed = k(keys::kTokensClaimed)},
                                               .args = {.id = serverID,
                                                        .record = held.text,
                                                        .seen = seenOf(now, now.Plus(kRegistrationLifetime))}}));
    const std::string status = r.elements.empty() ? std::string() : r.elements[0].text;
    if (status == "changed") continue;  // replaced meanwhile: checked again against the new one
    if (status == "noserver") return TokenRecords::Boot::NoServer;
    // An "ok" must bring two more words, the registration's JSON and its token copy, both read
    // below.
    if (status != "ok" || r.elements.size() < 3) return support::Fail("tokens_bootstrap gave no answer");
    if (out) {
      // The times come from the same reading that was sent to the script, so the caller sees what
      // was stored without a second read.
      TRY_ASSIGN(*out, registrationFrom(serverID, r.elements[1].text, seenOf(now, now.Plus(kRegistrationLifetime)),
                                        r.elements[2].text));
    }
    // Done also when the caller wants no registration back, since the reply carries it either way.
    crypto::WipeString(r.elements[1].text);
    return TokenRecords::Boot::Ok;
  }
  // Reported as unavailable, not as a mismatch, because the caller's token was never found wrong.
  return support::Fail("the bootstrap token of server " + serverID + " keeps changing",
                       support::ErrorKind::Unavailable);
}

support::Result<bool> RedisTokens::Heartbeat(const std::string& serverID, WallTime* expiresAt) {
  const WallTime now = Now();
  const WallTime expiry = now.Plus(kRegistrationLifetime);
  // Runs without the durable wait, unlike registration: a heartbeat that is lost is made good by
  // the next one.
  TRY_ASSIGN(RedisReply r, m_pool.Run(lua::TokensHeartbeat{.keys = {.servers = k(keys::kServers), .seen = k(keys::kServersSeen)},
                                                            .args = {.id = serverID, .seen = seenOf(now, expiry)}}));
  // Any reply but 1 means the server was not renewed, and expiresAt is left untouched.
  if (r.integer != 1) return false;
  if (expiresAt) *expiresAt = expiry;
  return true;
}

support::Result<TokenDatabase> RedisTokens::Export() const {
  TokenDatabase db;
  TRY_ASSIGN(auto servers, hashOf(m_pool, k(keys::kServers)));
  TRY_ASSIGN(auto seen, hashOf(m_pool, k(keys::kServersSeen)));
  TRY_ASSIGN(auto copies, hashOf(m_pool, k(keys::kServersToken)));
  TRY_ASSIGN(auto tokens, hashOf(m_pool, k(keys::kTokens)));
  for (auto& [id, json] : servers) {
    // A server without times or a token copy gets an empty string from the maps, which
    // registrationFrom() takes as nothing to apply.
    support::Result<ServerRegistration> r = registrationFrom(id, json, seen[id], copies[id]);
    crypto::WipeString(json);
    // One damaged record fails the whole export, so a caller never takes a partial database for a
    // complete one.
    if (!r) return std::unexpected(std::move(r).error());
    db.Servers.emplace(id, std::move(*r));
  }
  for (const auto& [id, json] : tokens) {
    TRY_ASSIGN(BootstrapTokenInfo info, tokenFrom(id, json));
    db.BootstrapTokens.emplace(id, std::move(info));
  }
  return db;
}

support::Result<std::vector<ServerRegistration>> RedisTokens::List() const {
  // Built on the full export, so a damaged token record makes the list fail too, even though
  // tokens are not part of it.
  TRY_ASSIGN(TokenDatabase db, Export());
  std::vector<ServerRegistration> out;
  out.reserve(db.Servers.size());
  for (auto& [id, r] : db.Servers) out.push_back(std::move(r));
  return out;
}

support::Result<std::optional<ServerPublicKey>> RedisTokens::SigningKeyOf(const std::string& serverID) const {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HGET", k(keys::kServers), serverID}));
  // An unknown server comes back as nil, which is not a string, and gives no key instead of an
  // error.
  if (r.type != RedisReply::Type::String) return std::optional<ServerPublicKey>();
  // The key is in the registration's own JSON, so the times and the token copy are neither fetched
  // nor applied.
  TRY_ASSIGN(ServerRegistration registration, registrationFrom(serverID, r.text, {}, {}));
  crypto::WipeString(r.text);
  return SigningKeyIn(registration);
}

support::Result<TokenRecords::Removal> RedisTokens::Remove(const std::string& serverID) {
  // The script is given the token keys as well as the server's, so the registration and its token
  // records go in one step.
  TRY_ASSIGN(RedisReply r, m_pool.RunDurable(lua::TokensRemove{.keys = everyTokenKey<lua::TokensRemove::Keys>(),
                                                        .args = {.id = serverID}}));
  return r.integer == 1 ? TokenRecords::Removal::Ok : TokenRecords::Removal::NoServer;
}

}  // namespace orv42::web
