// Sealed identity documents in the shared store.
#include "internal/orv42/web/areas/identity_files/redis_identity_documents.h"

#include <algorithm>

#include "internal/orv42/store/key_schema.h"

namespace orv42::web {

namespace {

// Field names are identity file names and values are the sealed JSON text. The four methods below
// share this hash, so they must go on naming the same one.
constexpr std::string_view kHash = store::keys::kIdentityFiles;

}  // namespace

support::Status RedisIdentityDocuments::Write(const std::string& name, const std::string& text) const {
  // HSET adds a new field or replaces an old one; its count tells the two apart, and neither is a
  // failure, so the reply is dropped.
  TRY(m_pool.CommandDurable({"HSET", std::string(kHash), name, text}));
  return {};
}

support::Result<std::string> RedisIdentityDocuments::Read(const std::string& name) const {
  support::Result<store::RedisReply> r = m_pool.Command({"HGET", std::string(kHash), name});
  if (!r) return std::unexpected(std::move(r).error().Wrap("failed to read encrypted file: "));
  // HGET answers nil for a missing field and for a missing hash alike, so an empty store also ends
  // in NotFound.
  if (r->IsNil()) {
    return support::Fail("failed to read encrypted file: " + name + ": no such identity", support::ErrorKind::NotFound);
  }
  return std::move(r->text);
}

support::Result<std::vector<std::string>> RedisIdentityDocuments::List() const {
  TRY_ASSIGN(store::RedisReply r, m_pool.Command({"HKEYS", std::string(kHash)}));
  std::vector<std::string> names;
  for (store::RedisReply& e : r.elements) {
    if (std::string_view(e.text).ends_with(core::kIdentityFileSuffix)) names.push_back(std::move(e.text));
  }
  // HKEYS promises no order; sorting keeps the listing stable between calls.
  std::sort(names.begin(), names.end());
  return names;
}

support::Status RedisIdentityDocuments::Delete(const std::string& name) const {
  TRY_ASSIGN(store::RedisReply r, m_pool.CommandDurable({"HDEL", std::string(kHash), name}));
  // One field is named, so HDEL removes 1 or 0; 0 becomes the NotFound that the delete route
  // answers with 404.
  if (r.integer != 1) return support::Fail(name + ": no such identity", support::ErrorKind::NotFound);
  return {};
}

}  // namespace orv42::web
