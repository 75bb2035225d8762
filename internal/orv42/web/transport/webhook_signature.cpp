// Signing and checking the three headers of a signed message with Ed25519.
#include "internal/orv42/web/transport/webhook_signature.h"

#include <algorithm>
#include <vector>

#include "internal/orv42/crypto/ed25519.h"
#include "internal/orv42/crypto/random.h"
#include "internal/orv42/support/json.h"

namespace orv42::web {

namespace {

// Converts Ed25519 keys to and from prefixed Base64 text, and signs and checks messages with them.
// Signing and verifying both build the signed bytes through signedContent, so a change of layout
// there invalidates signatures made before it. VerifyWebhook runs CheckWebhookHeaders first and
// tries the signatures only when the headers pass. Nothing is remembered between calls, and the
// checks take the current time from their caller.
constexpr std::string_view kSecretPrefix = "whsk_";
constexpr std::string_view kPublicPrefix = "whpk_";
// The comma is part of the prefix, so whatever follows these four characters in an entry is plain
// Base64.
constexpr std::string_view kScheme = "v1a,";

// The prefix keeps the two kinds of key apart: a "whpk_" text is refused where a secret is
// expected, and the reverse. A wrong prefix, bad Base64 or any length but 32 bytes gives nullopt.
std::optional<std::array<std::uint8_t, 32>> decode32(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes = support::Base64Decode(text.substr(prefix.size()));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Joins the parts with dots: "m1", "1700" and "{}" become "m1.1700.{}", 2 + 4 + 2 characters and
// the 2 dots reserved for.
std::string signedContent(std::string_view id, std::string_view timestamp, std::string_view body) {
  std::string content;
  content.reserve(id.size() + timestamp.size() + body.size() + 2);
  content.append(id).append(".").append(timestamp).append(".").append(body);
  return content;
}

// Borrows the characters without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

support::Result<SigningKey> SigningKey::Generate() {
  SigningKey key;
  TRY(crypto::RandomBytes(key.seed));
  TRY_ASSIGN(crypto::Ed25519KeyPair pair, crypto::Ed25519FromSeed(key.seed));
  key.publicKey = pair.publicKey;
  return key;
}

support::Result<SigningKey> SigningKey::FromSecretText(std::string_view text) {
  std::optional<std::array<std::uint8_t, 32>> seed = decode32(text, kSecretPrefix);
  if (!seed) return support::Fail("not a signing key (\"whsk_\" and the Base64 of 32 bytes)");
  SigningKey key;
  key.seed = *seed;
  // The text carries only the seed; deriving the public half again means the two cannot disagree.
  TRY_ASSIGN(crypto::Ed25519KeyPair pair, crypto::Ed25519FromSeed(key.seed));
  key.publicKey = pair.publicKey;
  return key;
}

std::string SigningKey::SecretText() const { return std::string(kSecretPrefix) + support::Base64Encode(seed); }

std::string SigningKey::PublicText() const { return PublicKeyText(publicKey); }

std::string PublicKeyText(const std::array<std::uint8_t, 32>& publicKey) {
  return std::string(kPublicPrefix) + support::Base64Encode(publicKey);
}

std::optional<std::array<std::uint8_t, 32>> ParsePublicKeyText(std::string_view text) {
  return decode32(text, kPublicPrefix);
}

support::Result<WebhookHeaders> SignWebhook(const SigningKey& key, std::string_view id, std::int64_t timestamp,
                                            std::string_view body) {
  WebhookHeaders headers{.id = std::string(id), .timestamp = std::to_string(timestamp), .signature = {}};
  // Signs the timestamp's text exactly as the header carries it, because the verifier works on the
  // received characters, not on the number.
  const std::string content = signedContent(headers.id, headers.timestamp, body);
  TRY_ASSIGN(auto signature, crypto::Ed25519Sign(key.seed, bytesOf(content)));
  headers.signature = std::string(kScheme) + support::Base64Encode(signature);
  return headers;
}

WebhookCheck CheckWebhookHeaders(std::string_view id, std::string_view timestamp, std::string_view signatureHeader,
                                 std::int64_t now) {
  if (id.empty() || timestamp.empty() || signatureHeader.empty()) return WebhookCheck::Missing;
  if (id.size() > 256 || timestamp.size() > 12 || signatureHeader.size() > 1024) return WebhookCheck::Malformed;
  // With at most 12 characters, all digits, the value cannot exceed 999999999999, so stoll below
  // neither throws nor overflows.
  if (timestamp.find_first_not_of("0123456789") != std::string_view::npos) return WebhookCheck::Malformed;
  const std::int64_t sent = std::stoll(std::string(timestamp));
  const std::int64_t tolerance = kWebhookTolerance.count();
  // Both bounds are inclusive: if now were 1000 and the tolerance 60, 940 to 1060 would pass.
  if (sent < now - tolerance || sent > now + tolerance) return WebhookCheck::Stale;
  return WebhookCheck::Valid;
}

WebhookCheck VerifyWebhook(const std::array<std::uint8_t, 32>& publicKey, std::string_view id,
                           std::string_view timestamp, std::string_view signatureHeader, std::string_view body,
                           std::int64_t now) {
  if (WebhookCheck form = CheckWebhookHeaders(id, timestamp, signatureHeader, now); form != WebhookCheck::Valid) {
    return form;
  }
  const std::string content = signedContent(id, timestamp, body);
  // Several signatures may be sent (a key being replaced): any one of ours that verifies will do.
  std::size_t start = 0;
  while (start < signatureHeader.size()) {
    std::size_t space = signatureHeader.find(' ', start);
    if (space == std::string_view::npos) space = signatureHeader.size();
    std::string_view entry = signatureHeader.substr(start, space - start);
    // After the last entry this is one past the header's size, which ends the loop. Doubled spaces
    // yield an empty entry, skipped for lacking the scheme.
    start = space + 1;
    if (!entry.starts_with(kScheme)) continue;
    std::optional<std::vector<std::uint8_t>> signature = support::Base64Decode(entry.substr(kScheme.size()));
    // An entry that fails to decode, has the wrong length or does not verify only moves the search
    // on to the next.
    if (signature && signature->size() == 64 && crypto::Ed25519Verify(publicKey, bytesOf(content), *signature)) {
      return WebhookCheck::Valid;
    }
  }
  return WebhookCheck::BadSignature;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace orv42::web
