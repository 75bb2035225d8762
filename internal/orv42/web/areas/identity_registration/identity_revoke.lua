-- Forgets the identity under a fingerprint hash: the record, or nil; its server ID goes with it while
-- it still names this record.
--! keys: by_fingerprint by_server
--! args: hash
local record = redis.call('HGET', k_by_fingerprint, a_hash)
if not record then return false end
redis.call('HDEL', k_by_fingerprint, a_hash)
local id = cjson.decode(record).server_id
if id and redis.call('HGET', k_by_server, id) == a_hash then redis.call('HDEL', k_by_server, id) end
return record
