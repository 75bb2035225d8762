-- Forgets a server ID, and with it the record its fingerprint names while that is still this
-- server's (a later registration under the same fingerprint for another ID stays): the record
-- forgotten, or nil.
--! keys: by_fingerprint by_server
--! args: server_id
local hash = redis.call('HGET', k_by_server, a_server_id)
if not hash then return false end
redis.call('HDEL', k_by_server, a_server_id)
local record = redis.call('HGET', k_by_fingerprint, hash)
if not record or cjson.decode(record).server_id ~= a_server_id then return false end
redis.call('HDEL', k_by_fingerprint, hash)
return record
