-- Leaves a registration's result for the set-up's poll: "nosetup", "nopoll" (no poll is waiting: the
-- result is dropped), "delivered", or "replaced" (a result was already waiting).
--! keys: setup result
--! args: result key_life channel
local poll = redis.call('HGET', k_setup, 'poll')
if not poll then return 'nosetup' end
if poll == '' then return 'nopoll' end
local replaced = redis.call('EXISTS', k_result) == 1
redis.call('SET', k_result, a_result, 'PX', a_key_life)
redis.call('PUBLISH', a_channel, 'result')
if replaced then return 'replaced' end
return 'delivered'
