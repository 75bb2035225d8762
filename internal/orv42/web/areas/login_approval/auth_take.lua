-- The waiting outcome, taken with the login; an outcome left by a callback whose replica went away
-- counts once its hold has passed. client_prefix finds the login's client's index.
--! keys: login index client_prefix
--! args: code now
--#include "login_removal.lua"
local fields = redis.call('HMGET', k_login, 'res', 'cbf', 'lost')
local outcome = fields[1]
if not outcome and fields[3] and fields[3] ~= '' and tonumber(fields[2]) <= tonumber(a_now) then
  outcome = fields[3]
end
if not outcome then return false end
remove_login(k_login, a_code, k_index, k_client_prefix)
return outcome
