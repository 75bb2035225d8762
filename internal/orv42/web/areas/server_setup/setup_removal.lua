-- A set-up's removal from its keys and the indexes; 1 when it was there.
local function remove_setup(setup, result, code, setups, polled, per_client)
  local client = redis.call('HGET', setup, 'client')
  redis.call('DEL', result)
  redis.call('ZREM', setups, code)
  redis.call('ZREM', polled, code)
  if not client then return 0 end
  redis.call('DEL', setup)
  if client ~= '' and redis.call('HINCRBY', per_client, client, -1) <= 0 then
    redis.call('HDEL', per_client, client)
  end
  return 1
end
