-- A poll begins: {"missing"}, {"expired"}, {"result", json} (taken with the set-up) or {"waiting", n}:
-- this poll is now the set-up's, number n of its polls, and the older ones are told by "poll:<n>".
--! keys: setups polled per_client setup result
--! args: code now channel
--#include "setup_removal.lua"
local exp = redis.call('HGET', k_setup, 'exp')
if not exp then return {'missing'} end
if tonumber(exp) < tonumber(a_now) then
  remove_setup(k_setup, k_result, a_code, k_setups, k_polled, k_per_client)
  redis.call('PUBLISH', a_channel, 'closed')
  return {'expired'}
end
local result = redis.call('GET', k_result)
if result then
  remove_setup(k_setup, k_result, a_code, k_setups, k_polled, k_per_client)
  return {'result', result}
end
local n = redis.call('HINCRBY', k_setup, 'polls', 1)
redis.call('HSET', k_setup, 'poll', n)
redis.call('ZADD', k_polled, a_now, a_code)
redis.call('PUBLISH', a_channel, 'poll:' .. n)
return {'waiting', tostring(n)}
