-- The rule of the stores with deadlines and caps (logins, set-ups, sessions). An index is a sorted
-- set of entry -> deadline (wall-clock ms); an entry past its deadline no longer counts against a cap;
-- a new entry is refused once a client holds its quota or the store its capacity. Each store says
-- which of these steps it takes and in what order.
local deadline = {}

-- Drops from the index the entries whose deadline is now or earlier.
function deadline.prune(index, now)
  redis.call('ZREMRANGEBYSCORE', index, '-inf', now)
end

-- The entries whose deadline is before now, at most limit of them: for stores that remove more of an
-- entry than its place in the index.
function deadline.overdue(index, now, limit)
  return redis.call('ZRANGEBYSCORE', index, '-inf', '(' .. now, 'LIMIT', 0, limit)
end

-- Whether a count already reaches its cap (a quota or a capacity).
function deadline.reached(count, cap)
  return tonumber(count) >= tonumber(cap)
end

-- Whether the index already holds its capacity.
function deadline.full(index, capacity)
  return deadline.reached(redis.call('ZCARD', index), capacity)
end
