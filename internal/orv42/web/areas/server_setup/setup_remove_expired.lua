-- Removes the set-up when it is past its deadline and tells its poll: 1 when this call removed it.
--! keys: setups polled per_client setup result
--! args: code now channel
--#include "setup_removal.lua"
local exp = redis.call('HGET', k_setup, 'exp')
if not exp or tonumber(exp) >= tonumber(a_now) then return 0 end
remove_setup(k_setup, k_result, a_code, k_setups, k_polled, k_per_client)
redis.call('PUBLISH', a_channel, 'closed')
return 1
