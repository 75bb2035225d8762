-- Removes a login past its deadline: the user name when this call removed it. client_prefix finds its
-- client's index.
--! keys: login index client_prefix
--! args: code now
--#include "login_removal.lua"
local fields = redis.call('HMGET', k_login, 'exp', 'user')
if not fields[1] or tonumber(fields[1]) > tonumber(a_now) then return false end
remove_login(k_login, a_code, k_index, k_client_prefix)
return fields[2]
