-- 1 when the token is the set-up's, not spent, and no registration holds it (or the one that did has
-- had its time); the registration then holds it until hold_until. The tokens are compared by their
-- digests, so the comparison does not depend on where they first differ.
--! keys: setup
--! args: token now hold_until
local fields = redis.call('HMGET', k_setup, 'token', 'exp', 'use')
if not fields[1] or tonumber(fields[2]) < tonumber(a_now) then return 0 end
if redis.sha1hex(fields[1]) ~= redis.sha1hex(a_token) then return 0 end
local use = fields[3]
if use == 'spent' then return 0 end
if use ~= 'free' and tonumber(use) > tonumber(a_now) then return 0 end
redis.call('HSET', k_setup, 'use', a_hold_until)
return 1
