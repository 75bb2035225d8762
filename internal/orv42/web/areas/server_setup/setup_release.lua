-- Ends a registration's hold on the set-up's token: use is "spent" or "free".
--! keys: setup
--! args: use
if redis.call('EXISTS', k_setup) == 0 then return 0 end
redis.call('HSET', k_setup, 'use', a_use)
return 1
