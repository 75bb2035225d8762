// Signed messages (headers, key texts) and the rules of where callbacks may go.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "internal/orv42/web/transport/callback.h"
#include "internal/orv42/web/transport/webhook_signature.h"

namespace orv42::web {
namespace {

namespace ip = boost::asio::ip;

// RFC 8032's first test key; the signature was made by an independent Ed25519 implementation over
// "<id>.<timestamp>.<body>".
constexpr std::string_view kSecret = "whzz_eYIucv/4QjN2sWa2ymvydCEHpSa9SfgCcHnqPlufi0U=";
constexpr std::string_view kPublic = "whpk_11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr std::string_view kId = "msg_2KWPBgLlAfxdpx2AI54pPJ85f4W";
// Seconds since the epoch. The checks below pass the current time in as an argument, so their
// result doesn't depend on the day they run.
constexpr std::int64_t kTimestamp = 1674087231;
constexpr std::string_view kBody = R"({"type":"x"})";
// Covers the id, timestamp and body above exactly as written: change any of them, or the key, and
// this text has to be made anew.
constexpr std::string_view kSignature =
    "v1a,A7hEO+V6B+4M7EwiGpD27Psoge3w1CbrYOBAmtdksZOMjpKvKzNAkj/TT+0X/EWJtniNGaf5aShIpEwnZB/pCQ==";

// Ed25519 is deterministic, so the signature made here can be compared as text with the fixed one.
// The second half passes the same values, altered in one place per case, to the verifier.
TEST(WebhookSignatureTest, SignsAndVerifiesTheIdTimestampAndBody) {
  support::Result<SigningKey> key = SigningKey::FromSecretText(kSecret);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->PublicText(), kPublic);
  EXPECT_EQ(key->SecretText(), kSecret);
  support::Result<WebhookHeaders> headers = SignWebhook(*key, kId, kTimestamp, kBody);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->id, kId);
  EXPECT_EQ(headers->timestamp, "1674087231");
  EXPECT_EQ(headers->signature, kSignature);

  const auto publicKey = *ParsePublicKeyText(kPublic);
  const std::string ts = std::to_string(kTimestamp);
  struct Case {
    const char* name;
    std::string id, timestamp, signature, body;
    std::int64_t now;
    WebhookCheck want;
  };
  const std::string sig(kSignature), body(kBody), id(kId);
  std::string flipped = sig;
  // Index 5 is the second character after "v1a,", here '7', which becomes 'A'. The text stays
  // well-formed base64, so the case must fail as BadSignature and not as Malformed.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  // The tolerance is 300 seconds both ways and inclusive: 300 passes, 301 is Stale in either
  // direction. The stale cases carry a good signature, so time alone refuses them. "Another
  // timestamp" is one second off, well within the tolerance, so there only the signature can fail.
  // A signature header may hold several entries separated by spaces, and one good entry is enough.
  // The "v1," case keeps the right signature bytes and changes just the scheme tag.
  const std::vector<Case> cases = {
      {"as signed", id, ts, sig, body, kTimestamp, WebhookCheck::Valid},
      {"just within the tolerance", id, ts, sig, body, kTimestamp + 300, WebhookCheck::Valid},
      {"among other signatures", id, ts, "v1,abc " + sig, body, kTimestamp, WebhookCheck::Valid},
      {"one byte of the body", id, ts, sig, R"({"type":"y"})", kTimestamp, WebhookCheck::BadSignature},
      {"another id", id + "x", ts, sig, body, kTimestamp, WebhookCheck::BadSignature},
      {"another timestamp", id, std::to_string(kTimestamp + 1), sig, body, kTimestamp, WebhookCheck::BadSignature},
      {"a changed signature", id, ts, flipped, body, kTimestamp, WebhookCheck::BadSignature},
      {"the symmetric scheme", id, ts, "v1," + sig.substr(4), body, kTimestamp, WebhookCheck::BadSignature},
      {"too old", id, ts, sig, body, kTimestamp + 301, WebhookCheck::Stale},
      {"too new", id, ts, sig, body, kTimestamp - 301, WebhookCheck::Stale},
      {"no id", "", ts, sig, body, kTimestamp, WebhookCheck::Missing},
      {"no signature", id, ts, "", body, kTimestamp, WebhookCheck::Missing},
      {"a timestamp that is no number", id, "-5", sig, body, kTimestamp, WebhookCheck::Malformed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyWebhook(publicKey, c.id, c.timestamp, c.signature, c.body, c.now), c.want) << c.name;
  }
}

TEST(WebhookSignatureTest, KeyTextsOfTheWrongFormAreRefused) {
  // In order: empty, a prefix with no key, a secret key's prefix, a key that decodes to 31 bytes
  // instead of 32, and one of 3 bytes.
  for (std::string_view text : {"", "whpk_", "whzz_eYIucv/4QjN2sWa2ymvydCEHpSa9SfgCcHnqPlufi0U=",
                                "whpk_11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==", "whpk_AAAA"}) {
    EXPECT_FALSE(ParsePublicKeyText(text)) << text;
  }
  EXPECT_FALSE(SigningKey::FromSecretText(kPublic));
  EXPECT_FALSE(SigningKey::FromSecretText("whsk_AAAA"));
  support::Result<SigningKey> fresh = SigningKey::Generate();
  ASSERT_TRUE(fresh);
  // A generated key has no known text to compare with, so it is written out, read back and must
  // give the same public key.
  EXPECT_EQ(SigningKey::FromSecretText(fresh->SecretText())->PublicText(), fresh->PublicText());
}

TEST(CallbackPolicyTest, AddressBlocksParseAndContain) {
  struct Case {
    std::string block, address;
    bool inside;
  };
  // The /25 pair sits on the block's edge: .127 is the last address inside, .128 the first
  // outside. An IPv4-mapped IPv6 address is matched as the IPv4 address it carries, and a block
  // without a prefix length holds just that one address.
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.1.2", true},        {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.127", true}, {"192.168.1.0/25", "192.168.1.128", false},
      {"2001:db8::/32", "2001:db8:1::5", true},  {"2001:db8::/32", "2001:db9::5", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},   {"10.0.0.0/8", "2001:db8::1", false},
      {"0.0.0.0/0", "203.0.113.9", true},        {"203.0.113.9", "203.0.113.9", true},
      {"203.0.113.9", "203.0.113.10", false},
  };
  for (const Case& c : cases) {
    support::Result<AddressBlock> block = AddressBlock::Parse(c.block);
    ASSERT_TRUE(block) << c.block;
    EXPECT_EQ(block->Contains(ip::make_address(c.address)), c.inside) << c.block << " " << c.address;
  }
  // Prefix lengths one past the limits of 32 and 128, a missing length, a three-part address, a
  // host name and a length that is no number.
  for (std::string_view bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0/8", "host/8", "10.0.0.0/x"}) {
    EXPECT_FALSE(AddressBlock::Parse(bad)) << bad;
  }
}

TEST(CallbackPolicyTest, RefusedAddressesAndTheAllowList) {
  CallbackPolicy policy;
  // The first listener is bound to one address, the second to every address of the machine, so
  // port 9443 is also refused on the addresses in policy.local and across loopback.
  policy.own = {{ip::make_address("127.0.0.1"), 9990}, {ip::make_address("0.0.0.0"), 9443}};
  policy.local = {ip::make_address("192.0.2.10")};
  SetCallbackPolicy(policy);
  struct Case {
    std::string address;
    std::uint16_t port;
    // The expected reason for refusal; empty means the callback may go there.
    std::string why;
  };
  const std::vector<Case> open = {
      {"169.254.169.254", 80, "link-local address"},
      {"::ffff:169.254.169.254", 80, "link-local address"},
      {"fe80::1", 80, "link-local address"},
      {"0.0.0.0", 80, "unspecified address"},
      {"::", 80, "unspecified address"},
      {"224.0.0.251", 80, "multicast address"},
      {"ff02::1", 80, "multicast address"},
      {"255.255.255.255", 80, "broadcast address"},
      {"127.0.0.1", 9990, "the service's own listening address"},
      {"127.0.0.1", 9991, ""},
      {"127.0.0.5", 9443, "the service's own listening address"},  // listening on every address
      {"192.0.2.10", 9443, "the service's own listening address"},
      {"192.0.2.10", 9990, ""},
      {"10.1.2.3", 9990, ""},
  };
  for (const Case& c : open) {
    EXPECT_EQ(CallbackAddressRefusal(ip::make_address(c.address), c.port), c.why) << c.address << ":" << c.port;
  }
  // A server address may come bare, as a URL or as a bracketed IPv6 address with a port.
  EXPECT_EQ(ServerAddressRefusal("169.254.169.254"), "link-local address");
  EXPECT_EQ(ServerAddressRefusal("https://127.0.0.1:9990"), "the service's own listening address");
  EXPECT_EQ(ServerAddressRefusal("[fe80::1]:8080"), "link-local address");
  EXPECT_EQ(ServerAddressRefusal("metadata.internal:80"), "");  // names are checked when they connect

  policy.allow = {*AddressBlock::Parse("10.0.0.0/8")};
  SetCallbackPolicy(policy);
  EXPECT_EQ(CallbackAddressRefusal(ip::make_address("10.1.2.3"), 80), "");
  // Port 8080 is not one of the service's own, so the allow list is what refuses this address.
  EXPECT_EQ(CallbackAddressRefusal(ip::make_address("127.0.0.1"), 8080), "outside the allowed callback addresses");
  EXPECT_EQ(CallbackAddressRefusal(ip::make_address("169.254.1.1"), 80), "link-local address");
  // The policy is shared by the whole process; without this reset it would carry over into later
  // tests.
  SetCallbackPolicy({});
}

TEST(CallbackPolicyTest, TheMessageIdIsOneOutcomesAndNamesNoCode) {
  const std::string code(64, 'a');
  EXPECT_EQ(CallbackMessageId(code, true), CallbackMessageId(code, true));
  EXPECT_NE(CallbackMessageId(code, true), CallbackMessageId(code, false));
  EXPECT_NE(CallbackMessageId(code, true), CallbackMessageId(std::string(64, 'b'), true));
  // The code is one letter repeated, so this finds any piece of it of eight or more characters,
  // wherever it was taken from.
  EXPECT_EQ(CallbackMessageId(code, true).find(code.substr(0, 8)), std::string::npos);
  EXPECT_TRUE(CallbackMessageId(code, true).starts_with("msg_"));
}

}  // namespace
}  // namespace orv42::web
