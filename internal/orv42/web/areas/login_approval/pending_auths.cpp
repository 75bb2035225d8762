// Pending authentications with their one-slot result queues and expiry deadlines.
#include "internal/orv42/web/areas/login_approval/pending_auths.h"

#include <array>

#include "internal/orv42/crypto/random.h"
#include "internal/orv42/support/hex.h"

namespace orv42::web {

bool ResultQueue::Offer(AuthResult result) {
  std::lock_guard lock(m_lock);
  if (m_closed || m_slot) return false;
  m_slot = std::move(result);
  return true;
}

std::optional<AuthResult> ResultQueue::Take() {
  std::lock_guard lock(m_lock);
  std::optional<AuthResult> out = std::move(m_slot);
  m_slot.reset();
  return out;
}

void ResultQueue::Close() {
  std::lock_guard lock(m_lock);
  m_closed = true;
}

PendingAuths::PendingAuths(Clock& clock, Clock::Duration lifetime, std::size_t capacity,
                           std::function<void(const PendingAuth&)> onExpired)
    : m_map(
          clock, lifetime, capacity,
          [](const PendingAuth& gone) {
            gone.ResultChan->Close();
            return DeadlineMap<PendingAuth>::Wake{};
          },
          std::move(onExpired)) {}

std::shared_ptr<const PendingAuth> PendingAuths::Start(std::string code, std::string username, std::string serverAddr,
                                                       std::string serverID, std::string callbackURL,
                                                       std::string client, std::size_t clientQuota, bool* overQuota) {
  auto entry = std::make_shared<PendingAuth>();
  entry->Code = std::move(code);
  entry->Username = std::move(username);
  entry->ServerAddr = std::move(serverAddr);
  entry->ServerID = std::move(serverID);
  entry->CreatedAt = m_map.Now();
  entry->ExpiresAt = entry->CreatedAt + m_map.lifetime();
  entry->ResultChan = std::make_shared<ResultQueue>();
  entry->CallbackURL = std::move(callbackURL);
  entry->Client = std::move(client);
  DeadlineMap<PendingAuth>::PutResult put =
      m_map.Put(entry->Code, entry, {.client = entry->Client, .quota = clientQuota});
  if (put.refusal == DeadlineRefusal::ClientQuota && overQuota) *overQuota = true;
  return put.stored;
}

support::Result<std::string> generateAuthCode() {
  std::array<std::uint8_t, 32> bytes{};
  TRY(crypto::RandomBytes(bytes));
  return support::HexEncode(bytes);
}

}  // namespace orv42::web
