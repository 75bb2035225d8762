// The host's IPv4 interface addresses, for the access URLs and the public address guess.
#pragma once

#include <string>
#include <vector>

#include "internal/orv42/support/error.h"

namespace orv42::network {

// In listing order, every interface entry that has an address and a network mask, is not a
// loopback address and has an IPv4 form (4 bytes, or an IPv4-mapped IPv6 address), in dotted
// form. An error when the interfaces cannot be listed.
support::Result<std::vector<std::string>> LocalIPv4Addresses();

}  // namespace orv42::network
