// The enrolled approval keys as the areas see them: user identity -> the public key of its approval
// key. The approval-keys area owns them; login approval reads them to check a signed approval.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/orv42/core/approval_key.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/support/timefmt.h"

namespace orv42::web {

struct EnrolledKey {
  core::ApprovalPublicKey PublicKey{};
  support::WallTime EnrolledAt{};
};

// Where the enrolled keys live: in this process and its file (ApprovalKeyFile) or in the shared store of
// several replicas. A store that cannot be reached answers with an error of ErrorKind::Unavailable.
class ApprovalKeyStore {
 public:
  static constexpr std::size_t kDefaultCapacity = 100000;

  virtual ~ApprovalKeyStore() = default;

  enum class Enrolment { Enrolled, AlreadyEnrolled, Conflict, Full, SaveFailed };
  // Binds the key to the user. The same key again changes nothing (AlreadyEnrolled); another key for
  // an enrolled user is a Conflict (keys are revoked, never replaced); a new user beyond the capacity
  // is Full. *enrolledAt gets the enrolment's time.
  virtual support::Result<Enrolment> Enroll(const std::string& user, const core::ApprovalPublicKey& key,
                                            support::WallTime* enrolledAt = nullptr) = 0;
  enum class Revocation { Revoked, NotEnrolled, SaveFailed };
  virtual support::Result<Revocation> Revoke(const std::string& user) = 0;
  virtual support::Result<std::optional<EnrolledKey>> Lookup(const std::string& user) const = 0;
};

}  // namespace orv42::web
