-- Enrols a user's key: {0, record} enrolled, {1, record} the same key already, {2} another key
-- enrolled, {3} full.
--! keys: approval_keys
--! args: user key record capacity
local old = redis.call('HGET', k_approval_keys, a_user)
if old then
  if cjson.decode(old).public_key == a_key then return {1, old} end
  return {2}
end
if redis.call('HLEN', k_approval_keys) >= tonumber(a_capacity) then return {3} end
redis.call('HSET', k_approval_keys, a_user, a_record)
return {0, a_record}
