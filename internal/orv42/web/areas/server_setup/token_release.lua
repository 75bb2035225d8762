-- A token stops being loose: it leaves the loose expiries, and its client (the owner) no longer
-- counts it against its quota.
local function release(id, loose_expiry, owner, per_client)
  redis.call('ZREM', loose_expiry, id)
  local client = redis.call('HGET', owner, id)
  if not client then return end
  redis.call('HDEL', owner, id)
  if redis.call('HINCRBY', per_client, client, -1) <= 0 then redis.call('HDEL', per_client, client) end
end
