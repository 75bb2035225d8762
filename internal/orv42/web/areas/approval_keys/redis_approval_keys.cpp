// Enrolled approval keys in the shared store (the script: approval_key_enroll.lua beside this file).
#include "internal/orv42/web/areas/approval_keys/redis_approval_keys.h"

#include "internal/orv42/store/key_schema.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "orv42_web_lua/approval_key_enroll.h"

namespace orv42::web {

namespace {

using store::RedisReply;

constexpr std::string_view kHash = store::keys::kApprovalKeys;

// A record as the key file holds it, read by the key file's own reader.
support::Result<EnrolledKey> recordFrom(const std::string& user, const std::string& json) {
  // One record is wrapped to look like a whole key file: user abc with record R becomes
  // {"approval_keys":{"abc":R}}. The name goes through the JSON writer, so a quote in it cannot
  // break the text, while the record is JSON already and is put in as it stands.
  std::string text = R"({"approval_keys":{)";
  support::AppendJSONString(text, user);
  text += ":" + json + "}}";
  TRY_ASSIGN(auto keys, DecodeApprovalKeyFile(text));
  auto it = keys.find(user);
  // A stored record that decodes to nothing is an error, not the same as an identity without a
  // key.
  if (it == keys.end()) return support::Fail("approval key record of \"" + user + "\" is empty");
  return it->second;
}

// The field names must match what the key file's reader expects, since recordFrom reads this text
// back through it.
std::string recordOf(const core::ApprovalPublicKey& key, support::WallTime at) {
  return support::JSONObjectWriter()
      .String("public_key", support::HexEncode(key))
      .String("enrolled_at", support::FormatRFC3339Nano(at))
      .Finish();
}

}  // namespace

RedisApprovalKeys::RedisApprovalKeys(store::RedisPool& pool, std::size_t capacity,
                                     std::function<support::WallTime()> now)
    : m_pool(pool), m_capacity(capacity), m_now(std::move(now)) {}

// The first element of the answer is a code: 0 for enrolled, 2 for conflict, 3 for full, and other
// values count as already enrolled. For the codes that succeed, the second element is the record.
support::Result<ApprovalKeyStore::Enrolment> RedisApprovalKeys::Enroll(const std::string& user,
                                                                       const core::ApprovalPublicKey& key,
                                                                       support::WallTime* enrolledAt) {
  TRY_ASSIGN(RedisReply r, m_pool.RunDurable(lua::ApprovalKeyEnroll{.keys = {.approval_keys = std::string(kHash)},
                                                             .args = {.user = user,
                                                                      .key = support::HexEncode(key),
                                                                      .record = recordOf(key, m_now()),
                                                                      .capacity = std::to_string(m_capacity)}}));
  // The count is checked before each element is read, so a short answer becomes an error and not a
  // read past the end.
  if (r.elements.empty()) return support::Fail("approval_key_enroll gave no answer");
  switch (r.elements[0].integer) {
    case 2:
      return Enrolment::Conflict;
    case 3:
      return Enrolment::Full;
    default:
      break;
  }
  if (r.elements.size() < 2) return support::Fail("approval_key_enroll gave no record");
  TRY_ASSIGN(EnrolledKey record, recordFrom(user, r.elements[1].text));
  // The time comes from the record in the answer, not from the clock read for this call. The
  // pointer may be null.
  if (enrolledAt) *enrolledAt = record.EnrolledAt;
  return r.elements[0].integer == 0 ? Enrolment::Enrolled : Enrolment::AlreadyEnrolled;
}

support::Result<ApprovalKeyStore::Revocation> RedisApprovalKeys::Revoke(const std::string& user) {
  TRY_ASSIGN(RedisReply r, m_pool.CommandDurable({"HDEL", std::string(kHash), user}));
  // HDEL answers with the number of fields removed, which for one field is 1 or 0.
  return r.integer == 1 ? Revocation::Revoked : Revocation::NotEnrolled;
}

support::Result<std::optional<EnrolledKey>> RedisApprovalKeys::Lookup(const std::string& user) const {
  TRY_ASSIGN(RedisReply r, m_pool.Command({"HGET", std::string(kHash), user}));
  // HGET gives nil for a missing field, which is an empty result and not an error.
  if (r.IsNil()) return std::optional<EnrolledKey>();
  TRY_ASSIGN(EnrolledKey record, recordFrom(user, r.text));
  return std::optional<EnrolledKey>(record);
}

}  // namespace orv42::web
