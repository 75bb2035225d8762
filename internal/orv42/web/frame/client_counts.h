// How many entries each client holds in a store, for its quota. Clients are quota keys
// (network::QuotaKey); the empty key is the operator, who is never counted. Not synchronised: the
// store's own lock guards it.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace orv42::web {

class ClientCounts {
 public:
  // Whether the client already holds quota entries (never for the operator).
  bool Full(const std::string& client, std::size_t quota) const {
    if (client.empty()) return false;
    auto held = m_counts.find(client);
    return (held == m_counts.end() ? 0 : held->second) >= quota;
  }
  void Add(const std::string& client) {
    if (!client.empty()) ++m_counts[client];
  }
  void Remove(const std::string& client) {
    auto held = m_counts.find(client);
    if (held != m_counts.end() && --held->second == 0) m_counts.erase(held);
  }

 private:
  std::map<std::string, std::size_t> m_counts;
};

}  // namespace orv42::web
