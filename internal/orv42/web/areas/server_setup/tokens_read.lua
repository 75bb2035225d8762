-- Reads a server's token, claiming it when the reader is not the operator (claim 1): {'ok', record},
-- {'claimed'}, {'notoken'} or {'noserver'}.
--! keys: servers server_tokens tokens claimed
--! args: id claim
local record = redis.call('HGET', k_tokens, a_id)
if not record then
  if redis.call('HEXISTS', k_servers, a_id) == 0 then return {'noserver'} end
  record = redis.call('HGET', k_server_tokens, a_id)
  if not record or cjson.decode(record).Token == '' then return {'notoken'} end
end
if a_claim == '1' and redis.call('SADD', k_claimed, a_id) == 0 then return {'claimed'} end
return {'ok', record}
