// Reading and making the callback key, in the data directory or in the shared store.
#include "internal/orv42/web/frame/callback_key.h"

#include <sys/stat.h>

#include "internal/orv42/store/key_schema.h"
#include "internal/orv42/store/redis.h"
#include "internal/orv42/support/files.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"

namespace orv42::web {

namespace {

// Reads the key back from the file, or makes and saves one when there is no file yet. A file that
// exists but does not parse ends in an error, so a damaged key is never overwritten.
support::Result<SigningKey> fromFile() {
  const std::string path(kCallbackKeyPath);
  support::Result<std::string> text = support::ReadFileNoFollow(path);
  if (text) {
    std::string secret;
    if (!support::DecodeJSONObject(*text, {{"secret_key", &secret}})) {
      return support::Fail(path + ": not a callback key file (move it aside to make a new key)");
    }
    support::Result<SigningKey> key = SigningKey::FromSecretText(secret);
    if (!key) return support::Fail(path + ": " + key.error().message() + " (move it aside to make a new key)");
    return key;
  }
  // Only a missing file leads on to a new key. Any other read failure, such as denied permission,
  // is returned, since a key may well be there.
  if (text.error().kind() != support::ErrorKind::NotFound) return std::unexpected(text.error());
  TRY_ASSIGN(SigningKey key, SigningKey::Generate());
  const std::string dir = support::DirectoryOf(path);
  TRY(support::MakeDirectories(dir, 0700));
  std::string json = support::JSONObjectWriter()
                         .String("secret_key", key.SecretText())
                         .String("public_key", key.PublicText())
                         .Finish();
  // The key is returned only once it is saved; a failed write fails the call, so no callback is
  // signed with a key that the next start would not find.
  TRY(support::ReplaceFileAtomically(dir, path, json + "\n"));
  return key;
}

support::Result<SigningKey> fromStore(store::RedisPool& pool) {
  const std::string name(store::keys::kCallbackKey);
  TRY_ASSIGN(SigningKey fresh, SigningKey::Generate());
  // The first replica's key stands: SET NX makes it at most once, then every replica reads it.
  TRY_ASSIGN(store::RedisReply set, pool.Command({"SET", name, fresh.SecretText(), "NX"}));
  // When the name is already taken, SET NX answers with a null reply, not an error, so a replica
  // that comes second passes this check and its fresh key is dropped.
  if (set.IsError()) return support::Fail("storing the callback key: " + set.text);
  TRY_ASSIGN(store::RedisReply got, pool.Command({"GET", name}));
  if (got.type != store::RedisReply::Type::String) return support::Fail("reading the callback key: unexpected reply");
  support::Result<SigningKey> key = SigningKey::FromSecretText(got.text);
  if (!key) return support::Fail("the shared store's callback key (" + name + "): " + key.error().message());
  return key;
}

}  // namespace

// A null pool selects the key file.
support::Result<SigningKey> LoadOrMakeCallbackKey(store::RedisPool* pool) {
  return pool != nullptr ? fromStore(*pool) : fromFile();
}

}  // namespace orv42::web
