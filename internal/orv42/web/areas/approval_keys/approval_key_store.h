// Enrolled approval keys: user identity -> the public key of its approval key, in memory and in one
// JSON file (data/orv42/approval-keys.json under the working directory). A change is on disk before
// its caller answers; a change whose save failed is not made. The file is replaced atomically, and
// one that cannot be read at start is moved aside before the first save instead of being
// overwritten. No HTTP types here.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/orv42/core/approval_key.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/support/timefmt.h"
#include "internal/orv42/web/stores/enrolled_keys.h"

namespace orv42::web {

inline constexpr std::string_view approvalKeyFilePath = "data/orv42/approval-keys.json";

// The file's text: {"approval_keys": {user: {"public_key": hex, "enrolled_at": RFC 3339}}}, users in
// key order, two-space indented.
std::string ApprovalKeyFileText(const std::map<std::string, EnrolledKey>& keys);
// Reads a file's text; unknown members are ignored, a malformed value is an error.
support::Result<std::map<std::string, EnrolledKey>> DecodeApprovalKeyFile(std::string_view text);

// All members are safe to call from any thread. Enroll and Revoke wait for the disk: keep them off
// the I/O thread. Lookups never wait for a save.
class ApprovalKeyFile final : public ApprovalKeyStore {
 public:
  explicit ApprovalKeyFile(std::string path = std::string(approvalKeyFilePath),
                           std::size_t capacity = kDefaultCapacity,
                           std::function<support::WallTime()> now = [] { return support::WallTime::Now(); });
  ApprovalKeyFile(const ApprovalKeyFile&) = delete;
  ApprovalKeyFile& operator=(const ApprovalKeyFile&) = delete;

  // Fills the store from the file; once, at start. Logs what it did. The owner of the data directory
  // (the web service) removes temporary files of a killed save and moves an unreadable file aside at
  // its first save.
  void Load(bool owner = true);

  support::Result<Enrolment> Enroll(const std::string& user, const core::ApprovalPublicKey& key,
                                    support::WallTime* enrolledAt = nullptr) override;
  support::Result<Revocation> Revoke(const std::string& user) override;
  support::Result<std::optional<EnrolledKey>> Lookup(const std::string& user) const override;
  std::size_t size() const;
  // The last save's failure, until a save succeeds.
  std::string lastSaveError() const;

 private:
  // Writes the keys as they would be after a change; on success they become the store's.
  support::Status commit(std::map<std::string, EnrolledKey> next);

  const std::string m_path;
  const std::size_t m_capacity;
  const std::function<support::WallTime()> m_now;
  std::mutex m_writeLock;  // one change at a time, from its check to its save
  mutable std::mutex m_lock;  // m_keys and the state below; never held while writing
  std::map<std::string, EnrolledKey> m_keys;
  bool m_setAside = false;
  std::string m_lastSaveError;
};

// The store of this process, created on first use with the default path.
ApprovalKeyFile& GlobalApprovalKeyStore();

}  // namespace orv42::web
