-- Moves a registered server's times: 1 when the server is registered.
--! keys: servers seen
--! args: id seen
if redis.call('HEXISTS', k_servers, a_id) == 0 then return 0 end
redis.call('HSET', k_seen, a_id, a_seen)
return 1
