// Enrolled approval keys: the file form, loading, and changes that are saved before they are made.
#include "internal/orv42/web/areas/approval_keys/approval_key_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/support/files.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/log.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;
using support::WallTime;

}  // namespace

// Each record becomes finished JSON text first, and RawMap then places it in the outer object as
// an object rather than a quoted string. The std::map keeps users sorted, so equal key sets give
// the same text.
std::string ApprovalKeyFileText(const std::map<std::string, EnrolledKey>& keys) {
  std::map<std::string, std::string> records;
  for (const auto& [user, key] : keys) {
    records.emplace(user, JSONObjectWriter()
                              .String("public_key", support::HexEncode(key.PublicKey))
                              .String("enrolled_at", support::FormatRFC3339Nano(key.EnrolledAt))
                              .Finish());
  }
  return support::IndentJSON(JSONObjectWriter().RawMap("approval_keys", records).Finish());
}

// Works in two steps: the JSON decoder collects plain strings per user, then the loop checks and
// converts them. The first bad record fails the whole decode, so a caller never gets part of the
// keys.
support::Result<std::map<std::string, EnrolledKey>> DecodeApprovalKeyFile(std::string_view text) {
  struct Texts {
    std::string publicKey;
    std::string enrolledAt;
  };
  // Declared before the decoder's record map because its lambdas refer to it. A std::map doesn't
  // move its entries on insertion, so the field pointers handed out for one user stay valid while
  // others are added.
  std::map<std::string, Texts> texts;
  support::JSONRecordMap records{
      .entry =
          [&texts](const std::string& user) {
            // Starts from blank fields, so a user who appears twice does not keep a value from the
            // earlier record.
            Texts& t = texts[user] = Texts{};
            return support::JSONRecord{{"public_key", &t.publicKey}, {"enrolled_at", &t.enrolledAt}};
          },
      .clear = [&texts] { texts.clear(); },
  };
  TRY(support::DecodeJSONObject(text, {{"approval_keys", records}}));
  std::map<std::string, EnrolledKey> keys;
  for (const auto& [user, t] : texts) {
    std::optional<std::vector<std::uint8_t>> bytes = support::HexDecode(t.publicKey);
    // 32 bytes are 64 hexadecimal digits. A record without public_key arrives here as an empty
    // string and is refused too. The copy below has no bound of its own and relies on this check.
    if (user.empty() || !bytes || bytes->size() != 32) {
      return support::Fail("approval key of \"" + user + "\" is not 32 bytes of hexadecimal",
                           support::ErrorKind::InvalidInput);
    }
    EnrolledKey key;
    std::copy(bytes->begin(), bytes->end(), key.PublicKey.begin());
    // A missing time is accepted and leaves EnrolledAt at its default; one that is present has to
    // parse.
    if (!t.enrolledAt.empty()) {
      std::optional<WallTime> at = support::ParseRFC3339(t.enrolledAt);
      if (!at) {
        return support::Fail("enrolment time of \"" + user + "\" is not RFC 3339", support::ErrorKind::InvalidInput);
      }
      key.EnrolledAt = *at;
    }
    keys.emplace(user, key);
  }
  return keys;
}

ApprovalKeyFile::ApprovalKeyFile(std::string path, std::size_t capacity, std::function<WallTime()> now)
    : m_path(std::move(path)), m_capacity(capacity), m_now(std::move(now)) {}

void ApprovalKeyFile::Load(bool owner) {
  // A process killed while saving leaves its temporary file beside the key file.
  if (owner) support::RemoveStaleTemporaries(m_path);
  support::Result<std::string> text = support::ReadFileNoFollow(m_path);
  if (!text) {
    // No file yet is the ordinary first start: the store stays empty and nothing is logged.
    if (text.error().kind() == support::ErrorKind::NotFound) return;
    support::LogLine("Warning: Failed to load approval keys: " + text.error().message());
    // Something other than a file at the name (a FIFO, a directory) goes aside like an unreadable
    // file, so the first save can put the real file there.
    if (text.error().kind() == support::ErrorKind::NotRegular && owner) {
      std::lock_guard lock(m_lock);
      m_setAside = true;
    }
    return;
  }
  support::Result<std::map<std::string, EnrolledKey>> keys = DecodeApprovalKeyFile(*text);
  if (!keys) {
    support::LogLine("Warning: Failed to parse approval keys: " + keys.error().message());
    if (owner) {
      std::lock_guard lock(m_lock);
      // Only a flag is set here. The file keeps its name until commit has a replacement to write.
      m_setAside = true;
    }
    return;
  }
  // Reading and decoding are done by now, so lookups wait only for the move and the log line.
  std::lock_guard lock(m_lock);
  m_keys = std::move(*keys);
  support::LogLine("✅ Loaded " + std::to_string(m_keys.size()) + " approval keys from disk");
}

// The caller holds m_writeLock and passes the complete new map. Each disk step runs only if the
// one before succeeded, so the first failure is the one reported.
support::Status ApprovalKeyFile::commit(std::map<std::string, EnrolledKey> next) {
  const std::string text = ApprovalKeyFileText(next);
  const std::string dir = support::DirectoryOf(m_path);
  bool setAside = false;
  {
    std::lock_guard lock(m_lock);
    setAside = m_setAside;
  }
  support::Status outcome = support::MakeDirectories(dir, 0700);
  if (outcome && setAside) {
    // The unreadable file stays for a person to look at; the new one takes its name.
    const std::string aside = m_path + ".corrupt-" + std::to_string(m_now().seconds);
    // A missing file (ENOENT) counts as moved. That matters when the rename worked but the write
    // after it failed: the flag is still set, and the next attempt finds nothing at the name and
    // carries on.
    if (::rename(m_path.c_str(), aside.c_str()) == 0) {
      support::LogLine("⚠️ Moved the unreadable approval key file aside to " + aside);
    } else if (errno != ENOENT) {
      // Never overwrite a file that could be neither read nor moved.
      outcome = std::unexpected(support::SystemError("rename", m_path, errno));
    }
  }
  if (outcome) {
    // Only the replacement itself is timed and counted; a failed directory or rename step never
    // reaches the metrics.
    const metrics::Stopwatch::time_point started = metrics::Stopwatch::now();
    outcome = support::ReplaceFileAtomically(dir, m_path, text);
    metrics::Saved(metrics::SaveFile::ApprovalKeys, outcome.has_value(), metrics::SecondsSince(started));
  }
  std::lock_guard lock(m_lock);
  // On failure m_keys and m_setAside stay as they were, so memory still matches the last good save
  // and a later change tries the move again.
  if (!outcome) {
    m_lastSaveError = outcome.error().message();
    support::LogLine("Error writing approval key file: " + m_lastSaveError);
    return outcome;
  }
  m_setAside = false;
  m_lastSaveError.clear();
  m_keys = std::move(next);
  return outcome;
}

// Repeating an enrolment with the same key succeeds with the original time and no write. A
// different key is a Conflict until the old one is revoked. enrolledAt is left untouched on
// Conflict, Full and SaveFailed.
support::Result<ApprovalKeyStore::Enrolment> ApprovalKeyFile::Enroll(const std::string& user,
                                                                    const core::ApprovalPublicKey& key,
                                                                    WallTime* enrolledAt) {
  std::lock_guard write(m_writeLock);
  std::map<std::string, EnrolledKey> next;
  {
    // Held just for the check and the copy. commit takes m_lock itself, so calling it inside this
    // block would deadlock.
    std::lock_guard lock(m_lock);
    if (auto it = m_keys.find(user); it != m_keys.end()) {
      if (it->second.PublicKey != key) return Enrolment::Conflict;
      if (enrolledAt) *enrolledAt = it->second.EnrolledAt;
      return Enrolment::AlreadyEnrolled;
    }
    // Checked after the lookup, so an enrolled user still gets an answer from a full store. Load
    // does not apply the capacity, hence >=: with a capacity of 2 and 3 loaded keys, a new user
    // gets Full.
    if (m_keys.size() >= m_capacity) return Enrolment::Full;
    next = m_keys;
  }
  const EnrolledKey record{key, m_now()};
  next.emplace(user, record);
  if (!commit(std::move(next))) return Enrolment::SaveFailed;
  if (enrolledAt) *enrolledAt = record.EnrolledAt;
  return Enrolment::Enrolled;
}

// An unknown user is answered without touching the disk. After SaveFailed the key is still
// enrolled and Lookup keeps returning it.
support::Result<ApprovalKeyStore::Revocation> ApprovalKeyFile::Revoke(const std::string& user) {
  std::lock_guard write(m_writeLock);
  std::map<std::string, EnrolledKey> next;
  {
    std::lock_guard lock(m_lock);
    if (!m_keys.contains(user)) return Revocation::NotEnrolled;
    next = m_keys;
  }
  next.erase(user);
  if (!commit(std::move(next))) return Revocation::SaveFailed;
  return Revocation::Revoked;
}

// Returns a copy, which stays valid after the lock is released. An unknown user is a success
// holding an empty optional, not an error. During a save this still sees the keys from before the
// change.
support::Result<std::optional<EnrolledKey>> ApprovalKeyFile::Lookup(const std::string& user) const {
  std::lock_guard lock(m_lock);
  auto it = m_keys.find(user);
  if (it == m_keys.end()) return std::optional<EnrolledKey>();
  return std::optional<EnrolledKey>(it->second);
}

std::size_t ApprovalKeyFile::size() const {
  std::lock_guard lock(m_lock);
  return m_keys.size();
}

std::string ApprovalKeyFile::lastSaveError() const {
  std::lock_guard lock(m_lock);
  return m_lastSaveError;
}

// Construction is thread-safe as a function-local static, but reads nothing from disk: the store
// is empty until Load is called on it.
ApprovalKeyFile& GlobalApprovalKeyStore() {
  static ApprovalKeyFile store;
  return store;
}

}  // namespace orv42::web
