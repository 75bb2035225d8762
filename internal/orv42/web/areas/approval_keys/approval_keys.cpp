// The approval-key area: enrolment from a base proof, and revocation.
#include "internal/orv42/web/areas/approval_keys/approval_keys.h"

#include "internal/orv42/crypto/ed25519.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/network/client_ip.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/web/frame/proof_hex.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

// Both bounds are inclusive and apply to enrolment alone. An index still at its initial 0 falls
// below this minimum, so it is refused before any derivation. The error text in handleEnroll
// spells the range out, so a change here must be made there too.
constexpr std::int64_t kMinUserIndex = 1;
constexpr std::int64_t kMaxUserIndex = 999;

}  // namespace

// The handlers hold a bare this, so the area must outlive the route table that it fills.
void ApprovalKeysArea::RegisterRoutes(RouteTable& routes) {
  // Both change the key file and wait for the disk: on the file queue.
  routes.Add({.pattern = "/api/identity/approval-key", .method = "POST", .guard = Guard::Token, .placement = Placement::Files},
             [this](const Request& r) { return handleEnroll(r); });
  routes.Add({.pattern = "/api/identity/approval-key/revoke",
              .method = "POST",
              .guard = Guard::Token,
              .placement = Placement::Files},
             [this](const Request& r) { return handleRevoke(r); });
  // A look-up never waits for a save.
  routes.Add({.pattern = "/api/identity/approval-key/status",
              .method = "POST",
              .guard = Guard::Token,
              .placement = Placement::Inline},
             [this](const Request& r) { return handleStatus(r); });
}

// The details are free text: here a client address, an error message or name=value pairs. No
// caller in this area passes the proof itself, and an enrolled key is cut short before it is
// logged.
void ApprovalKeysArea::audit(std::string_view event, std::string_view message, std::string_view details) const {
  m_ctx.audit.LogSystemEvent(event, message, details);
}

// The checks run from cheap to costly: decode, proof, index, key, then the derivation, and the
// store comes last. Each failed check returns at once, so the store is not touched until the
// identity is known and matches the one the client expects.
Response ApprovalKeysArea::handleEnroll(const Request& request) {
  const std::string client = ClientAddress(request);
  // The decoder writes the proof straight into the secret holder, so the handler makes no plain
  // string copy of it.
  crypto::SecretString proof;
  std::string approvalKey, expectedUser;
  std::int64_t index = 0, mode = 0;
  if (support::Status decoded = support::DecodeJSONObject(request.body, {{"proof", &proof.value},
                                                                         {"index", &index},
                                                                         {"approval_key", &approvalKey},
                                                                         {"user", &expectedUser},
                                                                         {"mode", &mode}});
      !decoded) {
    audit("APPROVAL_KEY_ERROR", "Invalid request format", client);
    return JSONErrorReply(400, "Invalid request format");
  }
  if (proof.value.empty()) return JSONErrorReply(400, "Proof required");
  // The bytes may be used only after both faults below are ruled out. Each fault has its own
  // message, so a client can tell bad digits from a bad length.
  const ProofHex proofBytes = DecodeProofHex(proof.value);
  if (proofBytes.fault == ProofHex::Fault::NotHex) return JSONErrorReply(400, "Invalid proof format");
  if (proofBytes.fault == ProofHex::Fault::WrongLength) return JSONErrorReply(400, "Invalid proof length");
  // 1 and 999 pass, 0 and 1000 are refused.
  if (index < kMinUserIndex || index > kMaxUserIndex) return JSONErrorReply(400, "Index must be between 1 and 999");
  // No value means that the text could not be decoded. The condition below tests this first,
  // because the size test and the point check both dereference it. 32 bytes correspond to 64 hex
  // digits.
  std::optional<std::vector<std::uint8_t>> keyBytes = support::HexDecode(approvalKey);
  // A key of small order (or a non-canonical encoding) would let one constant signature approve
  // every login of the identity.
  if (!keyBytes || keyBytes->size() != 32 || !crypto::Ed25519PublicKeyAcceptable(*keyBytes)) {
    return JSONErrorReply(400, "Invalid approval key");
  }
  // The copy stays within the fixed-size key only because the size was checked above.
  core::ApprovalPublicKey key{};
  std::copy(keyBytes->begin(), keyBytes->end(), key.begin());

  // The identity is the one the console shows for this proof and index: a key can only be bound to
  // an identity by someone who holds its proof.
  support::Result<std::string> user = core::UserIdentityFromBaseProof(proofBytes.bytes, index);
  // The input has passed its checks by now, so a failure counts as a server error. The reason goes
  // to the audit log and the client gets a general text.
  if (!user) {
    audit("APPROVAL_KEY_ERROR", "Identity derivation failed", user.error().message());
    return JSONErrorReply(500, "Failed to derive identity");
  }
  // The expected user is optional, and an empty one skips the comparison. When it is given, a
  // mistyped passphrase, which derives another identity, ends here with 400 before anything is
  // stored.
  if (!expectedUser.empty() && expectedUser != *user) {
    audit("APPROVAL_KEY_ERROR", "Identity mismatch", "expected=" + expectedUser + ", client=" + client);
    return JSONErrorReply(400, "The secret and passphrase give another identity than the one on show");
  }
  // The store fills this in and the reply reports it, for a new enrolment as well as for a
  // repeated one.
  support::WallTime enrolledAt;
  const std::string keyHex = support::HexEncode(key);
  // The answer has two layers: an error means that the store could not do its work, a value says
  // how the enrolment ended.
  support::Result<ApprovalKeyStore::Enrolment> enrolment = m_keys.Enroll(*user, key, &enrolledAt);
  if (!enrolment) {
    audit("APPROVAL_KEY_ERROR", "Store unavailable", enrolment.error().message());
    return StoreUnavailableReply();
  }
  // Three outcomes return from inside the switch, and the two good ones break out to the shared
  // reply. There is no default, so a compiler that warns about switches can point at an outcome
  // added later.
  switch (*enrolment) {
    // A different key does not replace the enrolled one. The operator has to revoke first, which
    // leaves an audit entry of its own.
    case ApprovalKeyStore::Enrolment::Conflict:
      audit("APPROVAL_KEY_ERROR", "Another approval key is enrolled", "user=" + *user);
      return JSONErrorReply(409, "Approval key already enrolled - revoke it first");
    // The cap is also counted as a refusal in the metrics, unlike the other failures here.
    case ApprovalKeyStore::Enrolment::Full:
      audit("APPROVAL_KEY_ERROR", "Too many approval keys", "user=" + *user);
      metrics::Refused(metrics::Refusal::Cap);
      return JSONErrorReply(503, "Too many approval keys");
    case ApprovalKeyStore::Enrolment::SaveFailed:
      audit("APPROVAL_KEY_ERROR", "Could not save the approval key file", "user=" + *user);
      return JSONErrorReply(500, "Failed to save approval keys");
    case ApprovalKeyStore::Enrolment::Enrolled:
      // 16 hex digits are the first 8 of the 32 key bytes, enough to recognise the key in the log.
      audit("APPROVAL_KEY_ENROLLED", "Approval key enrolled", "user=" + *user + ", key=" + keyHex.substr(0, 16));
      break;
    // Nothing changed, so no audit entry is written. The reply is the same as for a new key, and a
    // client may therefore repeat a request whose answer was lost.
    case ApprovalKeyStore::Enrolment::AlreadyEnrolled:
      break;
  }
  return sendAPIResponse(200, JSONObjectWriter()
                                  .Bool("success", true)
                                  .String("user", *user)
                                  .String("approval_key", keyHex)
                                  .String("enrolled_at", support::FormatRFC3339(enrolledAt))
                                  .Finish());
}

// Revocation takes the identity by name and derives nothing. It is guarded by the access token of
// the route.
Response ApprovalKeysArea::handleRevoke(const Request& request) {
  std::string user;
  if (support::Status decoded = support::DecodeJSONObject(request.body, {{"user", &user}}); !decoded) {
    audit("APPROVAL_KEY_ERROR", "Invalid request format", ClientAddress(request));
    return JSONErrorReply(400, "Invalid request format");
  }
  if (user.empty()) return JSONErrorReply(400, "User required");
  support::Result<ApprovalKeyStore::Revocation> revocation = m_keys.Revoke(user);
  if (!revocation) {
    audit("APPROVAL_KEY_ERROR", "Store unavailable", revocation.error().message());
    return StoreUnavailableReply();
  }
  switch (*revocation) {
    // Revoking the same identity twice gives 404 the second time, without an audit entry.
    case ApprovalKeyStore::Revocation::NotEnrolled:
      return JSONErrorReply(404, "No approval key enrolled for this identity");
    // This outcome comes from a store that saves a file; the Redis store reports its failures
    // through the error above.
    case ApprovalKeyStore::Revocation::SaveFailed:
      audit("APPROVAL_KEY_ERROR", "Could not save the approval key file", "user=" + user);
      return JSONErrorReply(500, "Failed to save approval keys");
    case ApprovalKeyStore::Revocation::Revoked:
      break;
  }
  // Reached only through the Revoked case, so the entry stands for a removal that the store has
  // confirmed.
  audit("APPROVAL_KEY_REVOKED", "Approval key revoked", "user=" + user);
  return sendAPIResponse(200, JSONObjectWriter().Bool("success", true).String("user", user).Finish());
}

// An identity without a key is a normal answer here: 200 with enrolled set to false, where
// revocation gives 404.
Response ApprovalKeysArea::handleStatus(const Request& request) {
  std::string user;
  if (support::Status decoded = support::DecodeJSONObject(request.body, {{"user", &user}}); !decoded) {
    audit("APPROVAL_KEY_ERROR", "Invalid request format", ClientAddress(request));
    return JSONErrorReply(400, "Invalid request format");
  }
  if (user.empty()) return JSONErrorReply(400, "User required");
  // An error means that the store could not be read, an empty optional that no key is enrolled.
  // The two must stay apart, or an outage would look like a missing key.
  support::Result<std::optional<EnrolledKey>> enrolled = m_keys.Lookup(user);
  if (!enrolled) {
    audit("APPROVAL_KEY_ERROR", "Store unavailable", enrolled.error().message());
    return StoreUnavailableReply();
  }
  JSONObjectWriter w;
  w.Bool("success", true).String("user", user).Bool("enrolled", enrolled->has_value());
  // The star unwraps the result, and the test is then on the optional inside. The key and its time
  // are left out when there is none.
  if (*enrolled) {
    w.String("approval_key", support::HexEncode((*enrolled)->PublicKey))
        .String("enrolled_at", support::FormatRFC3339((*enrolled)->EnrolledAt));
  }
  return sendAPIResponse(200, w.Finish());
}

}  // namespace orv42::web
