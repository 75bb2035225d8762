// Every key and channel name the web service uses in the shared store, spelled once. The store
// scripts get the keys they touch through KEYS, built from these names; a script that must find keys
// of entries it only learns while it runs (an index member, an owner read from a record) gets the
// prefix as a key and says so. The names never change once released: replicas of different versions
// share one store during an upgrade, and a store outlives its replicas.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orv42::store::keys {

// How long after its deadline the store itself drops an entry nobody removed (a login, a set-up, a
// session): the deadline decides, the key's own expiry only cleans up after a replica that went away.
inline constexpr std::chrono::seconds kCleanupGrace{60};

// The cluster's access token, and the channel on which a new one is announced. Channels are one
// namespace for all of a server's databases, so the database is part of their names.
inline constexpr std::string_view kAccessToken = "orv42:access-token";
inline std::string AccessTokenChannel(int db) { return "orv42:" + std::to_string(db) + ":access-token"; }

// Pending logins: one hash per login (its code after the prefix), all logins by deadline, and each
// client's logins by deadline (the client after the prefix).
inline constexpr std::string_view kAuthPrefix = "orv42:auth:";
inline constexpr std::string_view kAuths = "orv42:auths";
inline constexpr std::string_view kAuthsClientPrefix = "orv42:auths:client:";
inline std::string Auth(std::string_view code) { return std::string(kAuthPrefix).append(code); }
inline std::string AuthsOfClient(std::string_view client) { return std::string(kAuthsClientPrefix).append(client); }

// Pending server set-ups: one hash per set-up, its result beside it, and the indexes: code ->
// deadline, code -> when a poll last touched it (or when it began), client -> set-ups it started,
// code -> when it was evicted to make room. News of a set-up goes out on its channel.
inline constexpr std::string_view kSetupPrefix = "orv42:setup:";
inline constexpr std::string_view kSetupResultPrefix = "orv42:setup-result:";
inline constexpr std::string_view kSetups = "orv42:setups";
inline constexpr std::string_view kSetupsPolled = "orv42:setups:polled";
inline constexpr std::string_view kSetupsPerClient = "orv42:setups:per-client";
inline constexpr std::string_view kSetupsEvicted = "orv42:setups:evicted";
inline std::string Setup(std::string_view code) { return std::string(kSetupPrefix).append(code); }
inline std::string SetupResult(std::string_view code) { return std::string(kSetupResultPrefix).append(code); }
inline std::string SetupChannelPrefix(int db) { return "orv42:" + std::to_string(db) + ":setup:"; }

// The token database: registrations as the token file writes them (server ID -> JSON), their times
// (server ID -> last seen "|" expiry, RFC 3339) and their token copies ({"Token","ExpiresAt"}),
// bootstrap tokens ({"Token","ExpiresAt"}), the server IDs whose token only the operator may read or
// replace, the IDs with a token and no registration, loose ID -> the client (quota key) that stored
// it, client -> loose tokens it stored, loose ID stored without the access token -> expiry (ms).
inline constexpr std::string_view kServers = "orv42:servers";
inline constexpr std::string_view kServersSeen = "orv42:servers:seen";
inline constexpr std::string_view kServersToken = "orv42:servers:token";
inline constexpr std::string_view kTokens = "orv42:tokens";
inline constexpr std::string_view kTokensClaimed = "orv42:tokens:claimed";
inline constexpr std::string_view kTokensLoose = "orv42:tokens:loose";
inline constexpr std::string_view kTokensOwner = "orv42:tokens:owner";
inline constexpr std::string_view kTokensPerClient = "orv42:tokens:per-client";
inline constexpr std::string_view kTokensLooseExpiry = "orv42:tokens:loose-expiry";

// Base-mnemonic sessions: one hash per session (a hash of the access token after the prefix), all
// sessions by deadline.
inline constexpr std::string_view kSessionPrefix = "orv42:session:";
inline constexpr std::string_view kSessions = "orv42:sessions";
inline std::string Session(std::string_view name) { return std::string(kSessionPrefix).append(name); }

// The cluster's callback key ("whsk_..."), made once by the first replica to start (SET NX).
inline constexpr std::string_view kCallbackKey = "orv42:callback-key";

// Ids of signed requests already taken (a login server's id after the prefix), each until the
// timestamps' tolerance has passed.
inline constexpr std::string_view kSignedRequestPrefix = "orv42:signed-request:";
inline std::string SignedRequestId(std::string_view id) { return std::string(kSignedRequestPrefix).append(id); }

// Enrolled approval keys: user identity -> the key file's record.
inline constexpr std::string_view kApprovalKeys = "orv42:approval-keys";

// Sealed identity documents: file name -> sealed text.
inline constexpr std::string_view kIdentityFiles = "orv42:identity-files";

// Registered identities: fingerprint hash -> identity, server ID -> fingerprint hash.
inline constexpr std::string_view kIdentities = "orv42:identities";
inline constexpr std::string_view kIdentitiesByServer = "orv42:identities:servers";

}  // namespace orv42::store::keys
