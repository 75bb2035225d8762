-- Sets a field of a login that is there.
--! keys: login
--! args: field value
if redis.call('EXISTS', k_login) == 0 then return 0 end
redis.call('HSET', k_login, a_field, a_value)
return 1
