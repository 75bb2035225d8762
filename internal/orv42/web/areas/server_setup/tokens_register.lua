-- A new registration with its times and its token, replacing the server's earlier ones; nobody has
-- claimed it yet.
--! keys: servers seen server_tokens tokens claimed loose owner per_client loose_expiry
--! args: id registration seen token
--#include "token_release.lua"
redis.call('HSET', k_servers, a_id, a_registration)
redis.call('HSET', k_seen, a_id, a_seen)
redis.call('HSET', k_server_tokens, a_id, a_token)
redis.call('HSET', k_tokens, a_id, a_token)
redis.call('SREM', k_claimed, a_id)
redis.call('SREM', k_loose, a_id)
release(a_id, k_loose_expiry, k_owner, k_per_client)
return 1
