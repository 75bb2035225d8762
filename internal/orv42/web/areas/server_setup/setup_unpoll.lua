-- The poll numbered so gave up: a result offered now is dropped, as when no poll waits.
--! keys: setup
--! args: poll
if redis.call('HGET', k_setup, 'poll') ~= a_poll then return 0 end
redis.call('HSET', k_setup, 'poll', '')
return 1
