// Signed HTTP messages between the service and login servers: three headers, "webhook-id",
// "webhook-timestamp" (unix seconds) and "webhook-signature" ("v1a," and the Base64 Ed25519
// signature over "<id>.<timestamp>.<body>"). Keys travel as text: "whsk_" and the Base64 of the
// 32-byte seed for a secret key, "whpk_" and the Base64 of the 32-byte public key for a public one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/transport/http.h"

namespace orv42::web {

inline constexpr std::string_view kWebhookIdHeader = "webhook-id";
inline constexpr std::string_view kWebhookTimestampHeader = "webhook-timestamp";
inline constexpr std::string_view kWebhookSignatureHeader = "webhook-signature";
// A signed message older or newer than this is refused.
inline constexpr std::chrono::seconds kWebhookTolerance{300};

struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> publicKey{};

  // A fresh random key.
  static support::Result<SigningKey> Generate();
  // From its "whsk_..." text.
  static support::Result<SigningKey> FromSecretText(std::string_view text);
  std::string SecretText() const;
  std::string PublicText() const;
};

// The public key of a "whpk_..." text; nullopt for anything else (wrong prefix, Base64 or length).
std::optional<std::array<std::uint8_t, 32>> ParsePublicKeyText(std::string_view text);
std::string PublicKeyText(const std::array<std::uint8_t, 32>& publicKey);

struct WebhookHeaders {
  std::string id;
  std::string timestamp;
  std::string signature;
};

// The three headers of the body signed now (timestamp: unix seconds).
support::Result<WebhookHeaders> SignWebhook(const SigningKey& key, std::string_view id, std::int64_t timestamp,
                                            std::string_view body);

enum class WebhookCheck { Valid, Missing, Malformed, Stale, BadSignature };

// The checks of the headers that need no key: all present, of sane size, the timestamp a number
// within the tolerance of now (Valid when they pass).
WebhookCheck CheckWebhookHeaders(std::string_view id, std::string_view timestamp, std::string_view signatureHeader,
                                 std::int64_t now);

// Checks the headers against the body and the public key: the timestamp must be within the
// tolerance of now, and one of the header's space-separated "v1a,<signature>" entries must verify.
WebhookCheck VerifyWebhook(const std::array<std::uint8_t, 32>& publicKey, std::string_view id,
                           std::string_view timestamp, std::string_view signatureHeader, std::string_view body,
                           std::int64_t now);

// Whether the request carries a signature header (it claims to be signed; whether it is, the route
// checks against the signer's key).
inline bool IsSignedRequest(const Request& request) { return !request.Header(kWebhookSignatureHeader).empty(); }

// Unix seconds now.
std::int64_t UnixNow();

}  // namespace orv42::web
