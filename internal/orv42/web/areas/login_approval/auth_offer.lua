-- Leaves an outcome for the poll: 1 when it now waits there.
--! keys: login
--! args: outcome
if redis.call('EXISTS', k_login) == 0 then return 0 end
if redis.call('HSETNX', k_login, 'res', a_outcome) == 0 then return 0 end
return 1
