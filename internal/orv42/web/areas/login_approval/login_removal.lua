-- A login's removal from its hash and both indexes; 1 when it was there. Its client's index is the
-- client prefix followed by the client its hash names.
local function remove_login(login, code, index, client_prefix)
  local client = redis.call('HGET', login, 'client')
  if not client then return 0 end
  redis.call('DEL', login)
  redis.call('ZREM', index, code)
  if client ~= '' then redis.call('ZREM', client_prefix .. client, code) end
  return 1
end
