-- Counts a refused approval: the refusals the login still takes; 0 when this refusal removed it, -1
-- when it was gone. client_prefix finds the login's client's index.
--! keys: login index client_prefix
--! args: code most
--#include "login_removal.lua"
if redis.call('EXISTS', k_login) == 0 then return -1 end
local failed = redis.call('HINCRBY', k_login, 'fail', 1)
if failed < tonumber(a_most) then return tonumber(a_most) - failed end
remove_login(k_login, a_code, k_index, k_client_prefix)
return 0
