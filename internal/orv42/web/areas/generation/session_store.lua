-- Stores a session: 1 stored, 0 full. Replacing a session is always possible and moves its deadline.
--! keys: session index
--! args: name mnemonic now deadline key_life capacity
--#include "deadline.lua"
deadline.prune(k_index, a_now)
if redis.call('EXISTS', k_session) == 0 and deadline.full(k_index, a_capacity) then return 0 end
redis.call('HSET', k_session, 'm', a_mnemonic, 'exp', a_deadline)
redis.call('PEXPIRE', k_session, a_key_life)
redis.call('ZADD', k_index, a_deadline, a_name)
return 1
