// The callback that tells a login server the outcome of a login: a POST of the AuthCallback JSON
// to "http://<server address>/auth-callback/<code>", within an overall time limit, waiting on the
// service's executor without holding a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/orv42/support/error.h"

namespace orv42::web {

struct AuthCallback {
  std::string Code;
  bool Success = false;
  std::string Username;
  std::string Pepper;  // lower-case hexadecimal; left out when empty
  std::string Reason;  // left out when empty
  // Whether the approval was signed by the user's enrolled approval key (always written).
  bool Verified = false;
  // Compact JSON without a trailing newline, keys in this order.
  std::string ToJSON() const;
};

inline constexpr std::chrono::seconds kCallbackTimeLimit{10};
// Outgoing callbacks at once; beyond, a callback fails at once (the result waits for polling).
inline constexpr std::size_t kMaxCallbacksInFlight = 256;

// A login server's address as we accept it: a host name, an IPv4 address or a bracketed IPv6
// address (without a zone), with an optional port; nothing that could change the callback URL's
// host, path or query.
bool ValidServerAddress(std::string_view address);

// "http://<address>/auth-callback/<code>".
std::string CallbackURL(std::string_view serverAddr, std::string_view code);

// Sends the callback; done gets success for status 200 exactly, "callback returned status N" for
// any other status (redirects are not followed), or the transport error (refused, unresolvable,
// time limit). done runs once, on the executor. At most kMaxCallbacksInFlight run at once; one
// beyond fails with "too many callbacks in flight".
void sendCallback(boost::asio::any_io_executor executor, const std::string& callbackURL, const AuthCallback& body,
                  std::function<void(support::Status)> done, std::chrono::milliseconds limit = kCallbackTimeLimit);

}  // namespace orv42::web
