-- Stores an identity under its fingerprint hash. A server ID (or '') names one record; the record it
-- named before under another fingerprint keeps its own fingerprint entry, as in a process's registry.
--! keys: by_fingerprint by_server
--! args: hash identity server_id
redis.call('HSET', k_by_fingerprint, a_hash, a_identity)
if a_server_id ~= '' then redis.call('HSET', k_by_server, a_server_id, a_hash) end
return 1
