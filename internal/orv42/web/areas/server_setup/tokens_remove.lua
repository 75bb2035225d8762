-- Forgets a server: 1 when it had a registration or a token.
--! keys: servers seen server_tokens tokens claimed loose owner per_client loose_expiry
--! args: id
--#include "token_release.lua"
local had = redis.call('HDEL', k_servers, a_id) + redis.call('HDEL', k_tokens, a_id)
redis.call('HDEL', k_seen, a_id)
redis.call('HDEL', k_server_tokens, a_id)
redis.call('SREM', k_claimed, a_id)
redis.call('SREM', k_loose, a_id)
release(a_id, k_loose_expiry, k_owner, k_per_client)
if had > 0 then return 1 end
return 0
