-- Forgets an expired token while it is still the one read (record).
--! keys: tokens loose owner per_client loose_expiry
--! args: id record
--#include "token_release.lua"
if redis.call('HGET', k_tokens, a_id) ~= a_record then return 0 end
redis.call('HDEL', k_tokens, a_id)
redis.call('SREM', k_loose, a_id)
release(a_id, k_loose_expiry, k_owner, k_per_client)
return 1
