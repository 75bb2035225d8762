-- Stores a server's token: 'ok', 'ok-loose' (the short-lived loose record was stored), 'claimed',
-- 'toomany' or 'quota'. most_loose caps the tokens with no registration; loose_record is the record of
-- a token stored without the access token (its shorter life), expiring at loose_expiry (ms). A token
-- stored without the access token starts claimed: its setter knows it already.
--! keys: servers server_tokens tokens claimed loose owner per_client loose_expiry
--! args: id record by_operator client quota most_loose loose_record now loose_expiry
--#include "token_release.lua"
local id, operator, client = a_id, a_by_operator == '1', a_client
if not operator and redis.call('SISMEMBER', k_claimed, id) == 1 then return 'claimed' end
local registered = redis.call('HEXISTS', k_servers, id) == 1
local newLoose = not operator and not registered and redis.call('HEXISTS', k_tokens, id) == 0
if newLoose then
  if redis.call('SCARD', k_loose) >= tonumber(a_most_loose) then
    for _, old in ipairs(redis.call('ZRANGEBYSCORE', k_loose_expiry, '-inf', '(' .. a_now, 'LIMIT', 0, 1000)) do
      if redis.call('HEXISTS', k_servers, old) == 0 then
        redis.call('HDEL', k_tokens, old)
        redis.call('SREM', k_claimed, old)
        redis.call('SREM', k_loose, old)
      end
      release(old, k_loose_expiry, k_owner, k_per_client)
    end
  end
  if redis.call('SCARD', k_loose) >= tonumber(a_most_loose) then return 'toomany' end
  if client ~= '' and tonumber(redis.call('HGET', k_per_client, client) or '0') >= tonumber(a_quota) then
    return 'quota'
  end
end
local loose = not operator and not registered
local record = a_record
if loose then record = a_loose_record end
redis.call('HSET', k_tokens, id, record)
if registered then
  redis.call('HSET', k_server_tokens, id, record)
else
  redis.call('SADD', k_loose, id)
end
if operator then release(id, k_loose_expiry, k_owner, k_per_client) end
if newLoose and client ~= '' then
  redis.call('HSET', k_owner, id, client)
  redis.call('HINCRBY', k_per_client, client, 1)
end
if loose then redis.call('ZADD', k_loose_expiry, a_loose_expiry, id) end
if operator then
  redis.call('SREM', k_claimed, id)
else
  redis.call('SADD', k_claimed, id)
end
if loose then return 'ok-loose' end
return 'ok'
