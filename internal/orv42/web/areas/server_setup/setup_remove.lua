-- Removes the set-up and tells its poll.
--! keys: setups polled per_client setup result
--! args: code channel
--#include "setup_removal.lua"
local removed = remove_setup(k_setup, k_result, a_code, k_setups, k_polled, k_per_client)
redis.call('PUBLISH', a_channel, 'closed')
return removed
