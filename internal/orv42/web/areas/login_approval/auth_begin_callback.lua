-- 1 when the caller may make the login's callback: no other callback holds it. The outcome if lost
-- (or '') counts once the hold has passed, should the replica making the callback go away.
--! keys: login
--! args: now hold_until if_lost
if redis.call('EXISTS', k_login) == 0 then return 0 end
local until_ = redis.call('HGET', k_login, 'cbf')
if until_ and tonumber(until_) > tonumber(a_now) then return 0 end
redis.call('HSET', k_login, 'cbf', a_hold_until, 'lost', a_if_lost)
return 1
