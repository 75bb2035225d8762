-- Stores a set-up: {"ok", evicted code or ""}, {"quota"} or {"full"}. Set-ups past their deadline go
-- first; a full store evicts the set-up with no poll waiting whose last poll (or start) is oldest,
-- when that is long enough ago (abandoned_after, ms), and tells its poll. The operator is refused by
-- no capacity. The set-ups met in the indexes are found by setup_prefix and result_prefix.
--! keys: setups polled per_client evicted setup setup_prefix result_prefix
--! args: code addr token client quota capacity now deadline key_life abandoned_after channel_prefix by_operator
--#include "deadline.lua"
--#include "setup_removal.lua"
local function remove(code)
  return remove_setup(k_setup_prefix .. code, k_result_prefix .. code, code, k_setups, k_polled, k_per_client)
end
local now = tonumber(a_now)
for _, code in ipairs(deadline.overdue(k_setups, now, 1000)) do
  remove(code)
end
local client = a_client
if client ~= '' and deadline.reached(redis.call('HGET', k_per_client, client) or '0', a_quota) then
  return {'quota'}
end
local evicted = ''
if deadline.full(k_setups, a_capacity) then
  -- The set-up with no poll waiting whose last poll (or start) is oldest, among the oldest few.
  local oldest = redis.call('ZRANGE', k_polled, 0, 63, 'WITHSCORES')
  local victim = nil
  for i = 1, #oldest, 2 do
    if tonumber(oldest[i + 1]) > now - tonumber(a_abandoned_after) then break end
    if (redis.call('HGET', k_setup_prefix .. oldest[i], 'poll') or '') == '' then
      victim = oldest[i]
      break
    end
  end
  if victim then
    evicted = victim
    remove(evicted)
    redis.call('ZADD', k_evicted, now, evicted)
    if redis.call('ZCARD', k_evicted) > tonumber(a_capacity) then redis.call('ZREMRANGEBYRANK', k_evicted, 0, 0) end
    redis.call('PUBLISH', a_channel_prefix .. evicted, 'closed')
  elseif a_by_operator ~= '1' then
    return {'full'}
  end
end
redis.call('HSET', k_setup, 'addr', a_addr, 'token', a_token, 'client', client, 'exp', a_deadline, 'use', 'free',
           'poll', '')
redis.call('PEXPIRE', k_setup, a_key_life)
redis.call('ZADD', k_setups, a_deadline, a_code)
redis.call('ZADD', k_polled, now, a_code)
if client ~= '' then redis.call('HINCRBY', k_per_client, client, 1) end
return {'ok', evicted}
