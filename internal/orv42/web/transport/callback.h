// The callback that tells a login server the outcome of a login: a POST of the AuthCallback JSON
// to "http://<server address>/auth-callback/<code>" (or https:// for a server address given as
// "https://host[:port]"), signed with the service's callback key, within an overall time limit,
// waiting on the service's executor without holding a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/support/error.h"
#include "internal/orv42/web/transport/webhook_signature.h"

namespace orv42::web {

struct AuthCallback {
  std::string Code;
  bool Success = false;
  std::string Username;
  std::string Pepper;  // lower-case hexadecimal; left out when empty
  std::string Reason;  // left out when empty
  // Whether the approval was signed by the user's enrolled approval key (always written).
  bool Verified = false;
  // A verified approval's evidence: the approval key and its signature (lower-case hexadecimal) and
  // the exact message it signed; left out when empty.
  std::string ApprovalKey{};
  std::string ApprovalSignature{};
  std::string ApprovalMessage{};
  // Compact JSON without a trailing newline, keys in this order.
  std::string ToJSON() const;
};

inline constexpr std::chrono::seconds kCallbackTimeLimit{10};
// Outgoing callbacks at once; beyond, a callback fails at once (the result waits for polling).
inline constexpr std::size_t kMaxCallbacksInFlight = 256;

// A login server's address as we accept it: a host name, an IPv4 address or a bracketed IPv6
// address (without a zone), with an optional port, optionally after "https://"; nothing that could
// change the callback URL's host, path or query.
bool ValidServerAddress(std::string_view address);

// "http://<address>/auth-callback/<code>", or "https://..." for an address given with "https://".
std::string CallbackURL(std::string_view serverAddr, std::string_view code);

// An address block, "192.0.2.0/24" or "2001:db8::/32" (a lone address is its own block).
struct AddressBlock {
  boost::asio::ip::address network;
  unsigned bits = 0;
  static support::Result<AddressBlock> Parse(std::string_view text);
  // Comma-separated blocks, spaces around each ignored; the first that does not parse is the error.
  static support::Result<std::vector<AddressBlock>> ParseList(std::string_view text);
  bool Contains(const boost::asio::ip::address& address) const;
};

// Where callbacks may go and how their TLS peers are trusted; set once at start.
struct CallbackPolicy {
  // Empty: any address not refused below.
  std::vector<AddressBlock> allow;
  // The service's own listening addresses (an unspecified address stands for every local one).
  std::vector<std::pair<boost::asio::ip::address, std::uint16_t>> own;
  // The machine's own addresses, for a listening address that is unspecified.
  std::vector<boost::asio::ip::address> local;
  // PEM file of the authorities trusted for https:// callbacks; empty: the system's trust store.
  std::string caFile;
};
void SetCallbackPolicy(CallbackPolicy policy);

// Why a callback may not be sent to this address and port ("" when it may): link-local,
// unspecified or multicast addresses, the service's own listening address, or outside the allow-list.
std::string CallbackAddressRefusal(const boost::asio::ip::address& address, std::uint16_t port);
// The same for a server address whose host is a literal IP address ("" for a name: its addresses
// are checked when the callback connects).
std::string ServerAddressRefusal(std::string_view serverAddr);

// The key callbacks are signed with (null: they go unsigned); set at start.
void SetCallbackSigningKey(std::shared_ptr<const SigningKey> key);
std::shared_ptr<const SigningKey> CallbackSigningKey();

// The webhook-id of a login's outcome: the same for every attempt to deliver it.
std::string CallbackMessageId(std::string_view code, bool success);

// Sends the callback; done gets success for status 200 exactly, "callback returned status N" for
// any other status (redirects are not followed), or the transport error (refused, unresolvable,
// time limit). done runs once, on the executor. At most kMaxCallbacksInFlight run at once; one
// beyond fails with "too many callbacks in flight".
void sendCallback(boost::asio::any_io_executor executor, const std::string& callbackURL, const AuthCallback& body,
                  std::function<void(support::Status)> done, std::chrono::milliseconds limit = kCallbackTimeLimit);

}  // namespace orv42::web
