-- {"result", json} taken with the set-up when the poll numbered so is the set-up's; {"gone"} when the
-- set-up is not there; {"none"} otherwise.
--! keys: setups polled per_client setup result
--! args: code poll
--#include "setup_removal.lua"
local poll = redis.call('HGET', k_setup, 'poll')
if not poll then return {'gone'} end
if poll ~= a_poll then return {'none'} end
local result = redis.call('GET', k_result)
if not result then return {'none'} end
remove_setup(k_setup, k_result, a_code, k_setups, k_polled, k_per_client)
return {'result', result}
