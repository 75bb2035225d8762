// The token database: records, their JSON forms, the file and the claims.
#include "internal/orv42/web/areas/server_setup/token_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <type_traits>

#include "internal/orv42/crypto/random.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/support/files.h"
#include "internal/orv42/support/hex.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/log.h"

namespace orv42::web {

namespace {

using support::JSONObjectWriter;

// Times travel through the decoder as text and are read afterwards; absent or null is the zero time.
support::Status readTime(const std::string& text, WallTime& out, const std::string& where) {
  if (text.empty()) {
    out = WallTime{};
    return {};
  }
  std::optional<WallTime> t = support::ParseRFC3339(text);
  if (!t)
    return support::Fail("parsing time \"" + text + "\" of " + where + " as RFC 3339",
                         support::ErrorKind::InvalidInput);
  out = *t;
  return {};
}

}  // namespace

std::string BootstrapTokenInfo::ToJSON() const {
  return JSONObjectWriter().String("Token", Token).String("ExpiresAt", support::FormatRFC3339Nano(ExpiresAt)).Finish();
}

namespace {

// A record's JSON text by server ID, in key order.
using RecordTexts = std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>;

// A record's JSON text: it may hold private keys, so it is wiped when the last holder lets go.
std::shared_ptr<const std::string> recordText(std::string json) {
  return std::shared_ptr<const std::string>(new std::string(std::move(json)), [](const std::string* text) {
    crypto::WipeString(*const_cast<std::string*>(text));
    delete text;
  });
}

// The token file's text from its records' texts: {"servers":{…},"bootstrap_tokens":{…}}, both maps in
// key order, two-space indented. Joined in one buffer: a large fleet's file is copied once, not once
// per layer of writers.
std::string tokenFileText(const RecordTexts& servers, const RecordTexts& tokens) {
  std::size_t size = 64;
  for (const RecordTexts* texts : {&servers, &tokens}) {
    for (const auto& [id, text] : *texts) size += id.size() * 2 + text->size() + 8;
  }
  std::string compact;
  compact.reserve(size);
  auto join = [&compact](std::string_view name, const RecordTexts& texts) {
    support::AppendJSONString(compact, name);
    compact += ":{";
    bool first = true;
    for (const auto& [id, text] : texts) {
      if (!first) compact.push_back(',');
      first = false;
      support::AppendJSONString(compact, id);
      compact.push_back(':');
      compact += *text;
    }
    compact.push_back('}');
  };
  compact.push_back('{');
  join("servers", servers);
  compact.push_back(',');
  join("bootstrap_tokens", tokens);
  compact.push_back('}');
  std::string text = support::IndentJSON(compact);
  crypto::WipeString(compact);
  return text;
}

}  // namespace

std::string TokenDatabase::ToJSON() const {
  RecordTexts servers, tokens;
  for (const auto& [id, reg] : Servers) servers.emplace_back(id, recordText(reg.ToJSON()));
  for (const auto& [id, info] : BootstrapTokens) tokens.emplace_back(id, recordText(info.ToJSON()));
  return tokenFileText(servers, tokens);
}

support::Result<TokenDatabase> DecodeTokenDatabase(std::string_view text) {
  // Times travel through the decoder as text and are read afterwards. A record that appears again
  // replaces the earlier one, its times included.
  struct TimeText {
    std::string_view table;
    std::string id;
    std::string_view key;
    WallTime* target;
    std::string text;
  };
  TokenDatabase db;
  std::deque<TimeText> times;
  auto forget = [&times](std::string_view table, const std::string* id) {
    std::erase_if(times, [&](const TimeText& t) { return t.table == table && (id == nullptr || t.id == *id); });
  };
  support::JSONRecordMap servers{
      .entry =
          [&](const std::string& id) {
            ServerRegistration& r = db.Servers[id] = ServerRegistration{};
            forget("servers", &id);
            support::JSONRecord record{};
            ServerRegistration::VisitFields(r, [&](std::string_view key, auto& member, WhenEmpty) {
              if constexpr (std::is_same_v<std::decay_t<decltype(member)>, WallTime>) {
                TimeText& t = times.emplace_back(TimeText{"servers", id, key, &member, {}});
                record.fields.emplace_back(key, &t.text);
              } else {
                record.fields.emplace_back(key, &member);
              }
            });
            return record;
          },
      .clear =
          [&] {
            db.Servers.clear();
            forget("servers", nullptr);
          },
  };
  support::JSONRecordMap tokens{
      .entry =
          [&](const std::string& id) {
            BootstrapTokenInfo& info = db.BootstrapTokens[id] = BootstrapTokenInfo{};
            forget("bootstrap_tokens", &id);
            TimeText& t = times.emplace_back(TimeText{"bootstrap_tokens", id, "ExpiresAt", &info.ExpiresAt, {}});
            return support::JSONRecord{{"Token", &info.Token}, {"ExpiresAt", &t.text}};
          },
      .clear =
          [&] {
            db.BootstrapTokens.clear();
            forget("bootstrap_tokens", nullptr);
          },
  };
  TRY(support::DecodeJSONObject(text, {{"servers", servers}, {"bootstrap_tokens", tokens}}));
  for (TimeText& t : times) {
    TRY(readTime(t.text, *t.target, std::string(t.table) + "." + t.id + "." + std::string(t.key)));
  }
  return db;
}

TokenStore::TokenStore(std::string path, std::function<WallTime()> now)
    : m_path(std::move(path)), m_now(std::move(now)) {}

TokenStore::~TokenStore() {
  {
    std::lock_guard lock(m_flushLock);
    m_stopping = true;
  }
  m_flushWake.notify_all();
  if (m_flusher.joinable()) m_flusher.join();
  (void)Flush();
}

support::Result<TokenDatabase> ReadTokenFile(const std::string& path) {
  support::Result<std::string> text = support::ReadFileNoFollow(path);
  if (!text) {
    if (text.error().kind() == support::ErrorKind::NotFound) return TokenDatabase{};
    return std::unexpected(std::move(text).error());
  }
  support::Result<TokenDatabase> db = DecodeTokenDatabase(*text);
  crypto::WipeString(*text);
  return db;
}

void TokenStore::loadTokens(bool owner) {
  // A process killed while saving leaves its temporary file beside the token file.
  if (owner) support::RemoveStaleTemporaries(m_path);
  support::Result<std::string> text = support::ReadFileNoFollow(m_path);
  if (!text) {
    if (text.error().kind() == support::ErrorKind::NotFound) return;
    support::LogLine("Warning: Failed to load tokens: " + text.error().message());
    // Something other than a file at the name (a FIFO, a directory): it goes aside like an
    // unreadable file, so the first save can put the real file there.
    if (text.error().kind() == support::ErrorKind::NotRegular && owner) {
      std::lock_guard lock(m_fileLock);
      m_setAside = true;
    }
    return;
  }
  support::Result<TokenDatabase> db = DecodeTokenDatabase(*text);
  crypto::WipeString(*text);
  if (!db) {
    support::LogLine("Warning: Failed to parse tokens: " + db.error().message());
    if (owner) {
      std::lock_guard lock(m_fileLock);
      m_setAside = true;
    }
    return;
  }
  std::lock_guard lock(m_lock);
  const std::size_t servers = db->Servers.size(), tokens = db->BootstrapTokens.size();
  m_db = std::move(*db);
  m_serverJSON.clear();
  m_tokenJSON.clear();
  // Whoever had these tokens before the restart has them still; nobody else may read them now.
  for (const auto& [id, info] : m_db.BootstrapTokens) m_claimed.insert(id);
  for (const auto& [id, reg] : m_db.Servers) m_claimed.insert(id);
  support::LogLine("✅ Loaded " + std::to_string(servers) + " servers and " + std::to_string(tokens) +
                   " tokens from disk");
}

support::Status TokenStore::saveTokens() {
  std::unique_lock lock(m_lock);
  return save(lock);
}

support::Status TokenStore::Flush() {
  std::unique_lock lock(m_lock);
  if (m_unsavedTimes == 0) return {};
  // A version of its own: a save that failed with these times in it is tried again, not reported.
  const std::uint64_t version = ++m_version;
  lock.unlock();
  return commit(version);
}

std::uint64_t TokenStore::savesCompleted() const {
  std::lock_guard lock(m_fileLock);
  return m_saves;
}

std::string TokenStore::lastSaveError() const {
  std::lock_guard lock(m_fileLock);
  return m_lastSaveError;
}

support::Status TokenStore::save(std::unique_lock<std::mutex>& data) {
  const std::uint64_t version = ++m_version;
  data.unlock();
  return commit(version);
}

support::Status TokenStore::commit(std::uint64_t version) {
  std::unique_lock file(m_fileLock);
  for (;;) {
    if (m_written >= version) return {};
    // The save that ended last held this change and failed: its callers all learn it.
    if (m_attempted >= version && !m_attemptResult) return m_attemptResult;
    if (m_saving) {
      m_saved.wait(file);
      continue;
    }
    m_saving = true;
    file.unlock();
    std::uint64_t holds = 0;
    support::Status outcome;
    try {
      outcome = writeSnapshot(holds);
    } catch (const std::exception& e) {
      // Out of memory while serialising: this save fails like a full disk, and the next one tries again.
      outcome = support::Fail(std::string("serialising the token file: ") + e.what());
      holds = std::max(holds, version);  // its waiters learn it rather than try again at once
    }
    file.lock();
    m_saving = false;
    ++m_saves;
    m_attempted = std::max(m_attempted, holds);
    m_attemptResult = outcome;
    if (outcome) {
      m_written = std::max(m_written, holds);
      m_lastSaveError.clear();
    } else {
      m_lastSaveError = outcome.error().message();
      support::LogLine("Error writing token file: " + m_lastSaveError);
    }
    m_saved.notify_all();
  }
}

void TokenStore::changed(const std::string& serverID) {
  m_serverJSON.erase(serverID);
  m_tokenJSON.erase(serverID);
}

support::Status TokenStore::writeSnapshot(std::uint64_t& holds) {
  // The snapshot is each record's JSON text as of now. A record's text is made again only after it
  // changed, so a save of a large fleet costs joining texts, not serialising every key again.
  RecordTexts servers, tokens;
  {
    std::lock_guard data(m_lock);
    holds = m_version;
    servers.reserve(m_db.Servers.size());
    for (const auto& [id, reg] : m_db.Servers) {
      std::shared_ptr<const std::string>& text = m_serverJSON[id];
      if (!text) text = recordText(reg.ToJSON());
      servers.emplace_back(id, text);
    }
    tokens.reserve(m_db.BootstrapTokens.size());
    for (const auto& [id, info] : m_db.BootstrapTokens) {
      std::shared_ptr<const std::string>& text = m_tokenJSON[id];
      if (!text) text = recordText(info.ToJSON());
      tokens.emplace_back(id, text);
    }
    // Heartbeat times up to here are in this snapshot.
    if (m_unsavedTimes <= holds) m_unsavedTimes = 0;
  }
  std::string text = tokenFileText(servers, tokens);
  support::Status outcome;
  const std::string dir = support::DirectoryOf(m_path);
  bool setAside = false;
  {
    std::lock_guard file(m_fileLock);
    setAside = m_setAside;
  }
  if (support::Status made = support::MakeDirectories(dir, 0700); !made) {
    outcome = std::unexpected(std::move(made).error().Wrap("creating the token directory: "));
  } else if (setAside) {
    // The unreadable file stays for a person to look at; the new one takes its name.
    const std::string aside = m_path + ".corrupt-" + std::to_string(Now().seconds);
    const int moved = ::rename(m_path.c_str(), aside.c_str());
    const int err = moved == 0 ? 0 : errno;
    if (moved == 0) support::LogLine("⚠️ Moved the unreadable token file aside to " + aside);
    if (moved == 0 || err == ENOENT) {
      setAside = false;
      std::lock_guard file(m_fileLock);
      m_setAside = false;
    } else {
      // Never overwrite a file we could not read and could not move.
      outcome = std::unexpected(support::SystemError("rename", m_path, err));
    }
  }
  if (outcome && !setAside) {
    const metrics::Stopwatch::time_point started = metrics::Stopwatch::now();
    outcome = support::ReplaceFileAtomically(dir, m_path, text);
    metrics::Saved(metrics::SaveFile::Tokens, outcome.has_value(), metrics::SecondsSince(started));
  }
  crypto::WipeString(text);
  if (!outcome) {
    // The times this snapshot held are still unsaved: the next flush tries again.
    std::lock_guard data(m_lock);
    if (m_unsavedTimes == 0) m_unsavedTimes = holds;
  }
  return outcome;
}

void TokenStore::flushLoop() {
  std::unique_lock lock(m_flushLock);
  while (!m_stopping) {
    m_flushWake.wait_for(lock, kFlushInterval);
    if (m_stopping) break;
    lock.unlock();
    (void)Flush();
    lock.lock();
  }
}

std::size_t TokenStore::unregisteredCount() const {
  std::size_t count = 0;
  for (const auto& [id, info] : m_db.BootstrapTokens) {
    if (!m_db.Servers.contains(id)) ++count;
  }
  return count;
}

void TokenStore::dropExpiredUnregistered(WallTime now) {
  for (auto it = m_db.BootstrapTokens.begin(); it != m_db.BootstrapTokens.end();) {
    if (m_db.Servers.contains(it->first) || !(now > it->second.ExpiresAt)) {
      ++it;
      continue;
    }
    const std::string id = it->first;
    it = m_db.BootstrapTokens.erase(it);
    changed(id);
    m_claimed.erase(id);
    releaseOwner(id);
  }
}

void TokenStore::releaseOwner(const std::string& serverID) {
  auto owner = m_unregisteredOwner.find(serverID);
  if (owner == m_unregisteredOwner.end()) return;
  m_unregisteredByClient.Remove(owner->second);
  m_unregisteredOwner.erase(owner);
}

support::Status TokenStore::Register(ServerRegistration registration) {
  std::unique_lock lock(m_lock);
  const std::string id = registration.ServerID;
  m_db.BootstrapTokens[id] = BootstrapTokenInfo{registration.BootstrapToken, registration.TokenExpiresAt};
  m_db.Servers[id] = std::move(registration);
  changed(id);
  m_claimed.erase(id);
  releaseOwner(id);
  return save(lock);
}

TokenStore::TokenReply TokenStore::ReadToken(const std::string& serverID, bool claim) {
  std::lock_guard lock(m_lock);
  TokenReply reply;
  if (auto it = m_db.BootstrapTokens.find(serverID); it != m_db.BootstrapTokens.end()) {
    reply = {Read::Ok, it->second.Token, it->second.ExpiresAt};
  } else if (auto reg = m_db.Servers.find(serverID); reg != m_db.Servers.end()) {
    if (reg->second.BootstrapToken.empty()) return {Read::NoToken, {}, {}};
    reply = {Read::Ok, reg->second.BootstrapToken, reg->second.TokenExpiresAt};
  } else {
    return {Read::NoServer, {}, {}};
  }
  if (claim && !m_claimed.insert(serverID).second) return {Read::Claimed, {}, {}};
  return reply;
}

TokenStore::Store TokenStore::StoreToken(const std::string& serverID, const std::string& token, const Storer& storer,
                                         WallTime* expiresAt) {
  std::unique_lock lock(m_lock);
  if (!storer.operatorCall && m_claimed.contains(serverID)) return Store::Claimed;
  const bool registered = m_db.Servers.contains(serverID);
  // A stranger's token for a server nobody registered takes a place only while places are left;
  // replacing one already stored takes none.
  const bool newUnregistered = !storer.operatorCall && !registered && !m_db.BootstrapTokens.contains(serverID);
  const WallTime now = Now();
  if (newUnregistered) {
    if (unregisteredCount() >= kMaxUnregisteredTokens) dropExpiredUnregistered(now);
    if (unregisteredCount() >= kMaxUnregisteredTokens) return Store::TooManyUnregistered;
    if (m_unregisteredByClient.Full(storer.client, storer.clientQuota)) return Store::ClientQuota;
  }
  const WallTime expiry =
      now.Plus(!storer.operatorCall && !registered ? kLooseTokenLifetime : kBootstrapTokenLifetime);
  m_db.BootstrapTokens[serverID] = BootstrapTokenInfo{token, expiry};
  changed(serverID);
  if (auto reg = m_db.Servers.find(serverID); reg != m_db.Servers.end()) {
    reg->second.BootstrapToken = token;
    reg->second.TokenExpiresAt = expiry;
  }
  if (storer.operatorCall) releaseOwner(serverID);
  if (newUnregistered) {
    m_unregisteredOwner[serverID] = storer.client;
    m_unregisteredByClient.Add(storer.client);
  }
  // Whoever stored it without the access token knows it already: nobody else may read it now.
  if (storer.operatorCall) {
    m_claimed.erase(serverID);
  } else {
    m_claimed.insert(serverID);
  }
  if (expiresAt) *expiresAt = expiry;
  if (!save(lock)) return Store::SaveFailed;
  return Store::Ok;
}

TokenStore::Boot TokenStore::Bootstrap(const std::string& serverID, const std::string& token, ServerRegistration* out) {
  std::unique_lock lock(m_lock);
  auto it = m_db.BootstrapTokens.find(serverID);
  if (it == m_db.BootstrapTokens.end()) return Boot::NoToken;
  if (!crypto::ConstantTimeEquals(it->second.Token, token)) return Boot::Mismatch;
  const WallTime now = Now();
  if (now > it->second.ExpiresAt) {
    m_db.BootstrapTokens.erase(it);
    changed(serverID);
    releaseOwner(serverID);
    (void)save(lock);  // an expired token is refused whether or not its removal reached the disk
    return Boot::Expired;
  }
  auto reg = m_db.Servers.find(serverID);
  if (reg == m_db.Servers.end()) return Boot::NoServer;
  changed(serverID);
  reg->second.LastSeen = now;
  reg->second.ExpiresAt = now.Plus(kRegistrationLifetime);
  m_claimed.insert(serverID);
  if (out) *out = reg->second;
  if (!save(lock)) return Boot::SaveFailed;
  return Boot::Ok;
}

bool TokenStore::Heartbeat(const std::string& serverID, WallTime* expiresAt) {
  {
    std::lock_guard lock(m_lock);
    auto reg = m_db.Servers.find(serverID);
    if (reg == m_db.Servers.end()) return false;
    changed(serverID);
    const WallTime now = Now();
    reg->second.LastSeen = now;
    reg->second.ExpiresAt = now.Plus(kRegistrationLifetime);
    if (expiresAt) *expiresAt = reg->second.ExpiresAt;
    m_unsavedTimes = ++m_version;
  }
  // The times wait for the next save; the background flush makes sure one comes.
  std::lock_guard lock(m_flushLock);
  if (!m_flusher.joinable() && !m_stopping) m_flusher = std::thread([this] { flushLoop(); });
  return true;
}

std::vector<ServerRegistration> TokenStore::List() const {
  std::lock_guard lock(m_lock);
  std::vector<ServerRegistration> out;
  out.reserve(m_db.Servers.size());
  for (const auto& [id, reg] : m_db.Servers) out.push_back(reg);
  return out;
}

std::optional<ServerPublicKey> TokenStore::SigningKeyOf(const std::string& serverID) const {
  std::lock_guard lock(m_lock);
  auto it = m_db.Servers.find(serverID);
  if (it == m_db.Servers.end()) return std::nullopt;
  return SigningKeyIn(it->second);
}

TokenStore::Removal TokenStore::Remove(const std::string& serverID) {
  std::unique_lock lock(m_lock);
  const bool hadServer = m_db.Servers.erase(serverID) > 0;
  const bool hadToken = m_db.BootstrapTokens.erase(serverID) > 0;
  if (!hadServer && !hadToken) return Removal::NoServer;
  changed(serverID);
  m_claimed.erase(serverID);
  releaseOwner(serverID);
  if (!save(lock)) return Removal::SaveFailed;
  return Removal::Ok;
}

TokenStore& GlobalTokenStore() {
  static TokenStore store;
  return store;
}

support::Status LockDataDirectory(const std::string& path) {
  TRY(support::MakeDirectories(support::DirectoryOf(path), 0700));
  // Opened without following a link, without blocking on a FIFO, and never closed: the lock lives
  // as long as the descriptor, which is as long as the process.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(support::SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return support::Fail("open " + path + ": not a regular file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string holder = "unknown";
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      std::string text(buf, static_cast<std::size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) holder = text;
    }
    ::close(fd);
    if (err != EWOULDBLOCK) return std::unexpected(support::SystemError("lock", path, err));
    return support::Fail("❌ Another orv42 web service (pid " + holder + ") is using " + support::DirectoryOf(path) +
                         " in this directory; stop it or start this one in another directory.");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the number; a second service would name the process "unknown".
  }
  return {};
}

}  // namespace orv42::web
