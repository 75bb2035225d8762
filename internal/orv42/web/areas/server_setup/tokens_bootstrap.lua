-- Claims the token and moves the registration's times while the token is still the one checked
-- (record, as read): {'ok', registration, token copy or ''}, {'changed'} (read again) or {'noserver'}.
--! keys: servers seen server_tokens tokens claimed
--! args: id record seen
if redis.call('HGET', k_tokens, a_id) ~= a_record then return {'changed'} end
local registration = redis.call('HGET', k_servers, a_id)
if not registration then return {'noserver'} end
redis.call('HSET', k_seen, a_id, a_seen)
redis.call('SADD', k_claimed, a_id)
return {'ok', registration, redis.call('HGET', k_server_tokens, a_id) or ''}
