// The identity file area: the four routes over the encrypted identity store.
#include "internal/orv42/web/areas/identity_files/identity_files.h"

#include <boost/json.hpp>

#include "internal/orv42/core/identity_store.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/text.h"
#include "internal/orv42/web/stores/identity_limits.h"
#include "internal/orv42/web/frame/area.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

Response errorReply(int status, std::string_view message) { return JSONErrorReply(status, message); }

// Whether the body's first JSON value is an object with a non-null member of that name (names
// matched like the decoder does: without regard to case, the last one winning).
bool hasNonNullMember(std::string_view body, std::string_view name) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return false;
  if (!parser.done()) {
    parser.finish(ec);
    if (ec || !parser.done()) return false;
  }
  const boost::json::value root = parser.release();
  if (!root.is_object()) return false;
  bool present = false;
  for (const auto& member : root.get_object()) {
    if (support::EqualFoldASCII(member.key(), name)) present = !member.value().is_null();
  }
  return present;
}

// Whether the record is an Identity as the registration routes make it: a type, its number in
// range, a fingerprint, and for a server the ID its file is named after. A device or server is
// numbered by device_id; a record with only an index (or both, equal) is read the same way.
// Anything else (a record of another shape, such as the one /api/identity/from-mnemonic returns)
// is refused rather than saved as an empty identity.
bool validIdentity(const core::Identity& identity) {
  if (identity.Fingerprint.empty()) return false;
  if (identity.Type == "user") return identity.Index >= kUserIndexMin && identity.Index <= kUserIndexMax;
  if (identity.Type != "device" && identity.Type != "server") return false;
  if (identity.DeviceID != 0 && identity.Index != 0 && identity.DeviceID != identity.Index) return false;
  const std::int64_t device = identity.DeviceID != 0 ? identity.DeviceID : identity.Index;
  if (device < kDeviceIDMin || device > kDeviceIDMax) return false;
  return identity.Type != "server" || !identity.ServerID.empty();
}

}  // namespace

void IdentityFilesArea::RegisterRoutes(RouteTable& routes) {
  // Every method is served; the file keys are memory-hard (Argon2id), so these routes run on the
  // worker pool with the other memory-hard work, flushed overwrites included.
  auto guarded = [](std::string pattern) {
    return RouteRule{std::move(pattern), "", Guard::Token, ReplyStyle::JSON, Placement::MemoryHard};
  };
  routes.Add(guarded("/api/identity/save"), [this](const Request& r) { return handleSaveIdentity(r); });
  routes.Add(guarded("/api/identity/load"), [this](const Request& r) { return handleLoadIdentity(r); });
  routes.Add(guarded("/api/identity/list"), [this](const Request& r) { return handleListIdentities(r); });
  routes.Add(guarded("/api/identity/delete"), [this](const Request& r) { return handleDeleteIdentity(r); });
}

Response IdentityFilesArea::handleSaveIdentity(const Request& request) {
  if (!m_ctx.guard.hasValidToken(request)) return errorReply(401, "Unauthorized");
  core::Identity identity;
  std::string filename;
  crypto::SecretString passphrase;
  const support::JSONRecord identityFields{{"type", &identity.Type},
                                           {"index", &identity.Index},
                                           {"device_id", &identity.DeviceID},
                                           {"device_name", &identity.DeviceName},
                                           {"fingerprint", &identity.Fingerprint},
                                           {"version", &identity.Version},
                                           {"first_name", &identity.FirstName},
                                           {"last_name", &identity.LastName},
                                           {"user_identity", &identity.UserIdentity},
                                           {"server_id", &identity.ServerID},
                                           {"dilithium_public", &identity.DilithiumPublicKey},
                                           {"ed25519_public", &identity.Ed25519PublicKey},
                                           {"created_at", &identity.CreatedAt}};
  if (!support::DecodeJSONObject(request.body,
                                 {{"identity", identityFields}, {"passphrase", &passphrase.value}, {"filename", &filename}})) {
    return errorReply(400, "Invalid request");
  }
  if (!hasNonNullMember(request.body, "identity")) return errorReply(400, "Missing identity");
  if (!validIdentity(identity)) return errorReply(400, "Invalid identity");
  if (passphrase.value.empty()) return errorReply(400, "Missing passphrase");
  support::Result<core::IdentityStore> store = this->store();
  if (!store) return errorReply(500, "Failed to create identity store");
  support::Result<std::string> path = store->SaveIdentity(identity, passphrase.value);
  if (!path) return errorReply(500, path.error().message());
  const std::string base = path->substr(path->rfind('/') + 1);
  return sendAPIResponse(200, JSONObjectWriter().Bool("success", true).String("filename", base).Finish());
}

support::Result<core::IdentityStore> IdentityFilesArea::store() const {
  if (m_documents) return core::IdentityStore(m_documents);
  return core::NewIdentityStore(kIdentityStoreDir);
}

Response IdentityFilesArea::handleLoadIdentity(const Request& request) {
  if (!m_ctx.guard.hasValidToken(request)) return errorReply(401, "Unauthorized");
  std::string filename;
  crypto::SecretString passphrase;
  if (!support::DecodeJSONObject(request.body, {{"filename", &filename}, {"passphrase", &passphrase.value}})) {
    return errorReply(400, "Invalid request");
  }
  if (filename.empty()) return errorReply(400, "Missing filename");
  if (!core::ValidIdentityFileName(filename)) return errorReply(400, "Invalid filename");
  if (passphrase.value.empty()) return errorReply(400, "Missing passphrase");
  support::Result<core::IdentityStore> store = this->store();
  if (!store) return errorReply(500, "Failed to create identity store");
  support::Result<core::Identity> identity = store->LoadIdentity(filename, passphrase.value);
  if (!identity) return errorReply(500, identity.error().message());
  return sendAPIResponse(200, identity->ToJSON());
}

Response IdentityFilesArea::handleListIdentities(const Request& request) {
  if (!m_ctx.guard.hasValidToken(request)) return errorReply(401, "Unauthorized");
  support::Result<core::IdentityStore> store = this->store();
  if (!store) return errorReply(500, "Failed to create identity store");
  support::Result<std::vector<std::string>> names = store->ListIdentities();
  if (!names) return errorReply(500, names.error().message());
  JSONObjectWriter w;
  // No files is a null list, not an empty one.
  if (names->empty()) {
    w.Null("identities");
  } else {
    w.Strings("identities", *names);
  }
  return sendAPIResponse(200, w.Finish());
}

Response IdentityFilesArea::handleDeleteIdentity(const Request& request) {
  if (!m_ctx.guard.hasValidToken(request)) return errorReply(401, "Unauthorized");
  const std::string filename = request.Query("filename");
  if (filename.empty()) return errorReply(400, "Missing filename");
  if (!core::ValidIdentityFileName(filename)) return errorReply(400, "Invalid filename");
  support::Result<core::IdentityStore> store = this->store();
  if (!store) return errorReply(500, "Failed to create identity store");
  if (support::Status deleted = store->DeleteIdentity(filename); !deleted) {
    if (deleted.error().kind() == support::ErrorKind::NotFound) return errorReply(404, "Identity not found");
    return errorReply(500, deleted.error().message());
  }
  return sendAPIResponse(200, JSONObjectWriter().Bool("success", true).Finish());
}

}  // namespace orv42::web
