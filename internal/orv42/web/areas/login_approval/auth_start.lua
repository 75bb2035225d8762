-- Stores a login: 0 stored, 1 full, 2 client quota. A login under the same code is replaced (and
-- never counts as growth); the operator is refused by no capacity. client_logins is the new login's
-- client's index; client_prefix finds the index of the client of a login replaced.
--! keys: login index client_logins client_prefix
--! args: code user addr sid callback client quota capacity now deadline key_life by_operator
--#include "deadline.lua"
--#include "login_removal.lua"
local now = tonumber(a_now)
deadline.prune(k_index, now)
if redis.call('EXISTS', k_login) == 1 then
  remove_login(k_login, a_code, k_index, k_client_prefix)
else
  if a_client ~= '' then
    deadline.prune(k_client_logins, now)
    if deadline.full(k_client_logins, a_quota) then return 2 end
  end
  if a_by_operator ~= '1' and deadline.full(k_index, a_capacity) then return 1 end
end
redis.call('HSET', k_login, 'user', a_user, 'addr', a_addr, 'sid', a_sid, 'cb', a_callback, 'client', a_client,
           'exp', a_deadline, 'ver', '0', 'fail', '0')
redis.call('PEXPIRE', k_login, a_key_life)
redis.call('ZADD', k_index, a_deadline, a_code)
if a_client ~= '' then
  redis.call('ZADD', k_client_logins, a_deadline, a_code)
  redis.call('PEXPIRE', k_client_logins, a_key_life)
end
return 0
