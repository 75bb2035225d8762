// The pending server set-ups of this process, in its memory (LocalSetups, over PendingSetups).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/orv42/core/server_keys.h"
#include "internal/orv42/support/error.h"
#include "internal/orv42/web/areas/server_setup/pending_setups.h"
#include "internal/orv42/web/stores/server_setups.h"
#include "internal/orv42/web/transport/clock.h"

namespace orv42::web {

// The set-ups of this process, in its memory, with a result channel per poll.
class LocalSetups final : public SetupStore {
 public:
  LocalSetups(Clock& clock, Clock::Duration lifetime = PendingSetups::kDefaultLifetime,
              std::size_t capacity = PendingSetups::kDefaultCapacity,
              std::function<void(const PendingServerRegistration&)> onExpired = {})
      : m_clock(clock), m_pending(clock, lifetime, capacity, std::move(onExpired)) {}

  support::Result<Started> Start(const std::string& code, const std::string& address,
                                 const std::string& registrationToken, const std::string& client,
                                 std::size_t clientQuota, Caller caller) override;
  support::Result<std::optional<SetupSnapshot>> Load(const std::string& code) override;
  support::Result<bool> WasEvicted(const std::string& code) override { return m_pending.WasEvicted(code); }
  support::Status RemoveAndClose(const std::string& code) override;
  support::Result<bool> ClaimRegistrationToken(const std::string& code, const std::string& token) override;
  void ReleaseRegistrationToken(const std::string& code, bool spent) override;
  support::Result<Offered> OfferResult(const std::string& code, const core::ServerSetupResult& result) override;
  std::function<bool()> Poll(const std::string& code, Clock::Duration wait, PollDone done) override;
  Clock::Duration lifetime() const override { return m_pending.lifetime(); }
  void WhenExpired(std::function<void(const std::string& code)> onExpired) override {
    m_pending.SetOnExpired([onExpired = std::move(onExpired)](const PendingServerRegistration& gone) { onExpired(gone.Code); });
  }

  PendingSetups& pending() { return m_pending; }

 private:
  Clock& m_clock;
  PendingSetups m_pending;
};

}  // namespace orv42::web
