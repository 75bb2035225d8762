-- Another token held is returned as it is; otherwise the token is set for its life (renewed, or put
-- there and announced when there was none) and returned. Joining and renewing are the same step: a
-- candidate is never a token already held.
--! keys: token
--! args: token life channel
local held = redis.call('GET', k_token)
if held and held ~= a_token then return held end
redis.call('SET', k_token, a_token, 'PX', a_life)
if not held then redis.call('PUBLISH', a_channel, 'set') end
return a_token
