-- wrk script: POST the chat body read from a file (first script argument) and
-- print one machine-readable result line. With "distinct" as second argument
-- every request carries another Authorization value (so no two share a cache entry).
--   wrk -t1 -c8 -d5s -s chat_post.lua URL -- body.json [distinct]
local distinct = false
local n = 0
init = function(args)
  local f = assert(io.open(args[1], "rb"))
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = f:read("*a")
  f:close()
  distinct = args[2] == "distinct"
end

request = function()
  if not distinct then return wrk.format() end
  n = n + 1
  return wrk.format(nil, nil,
    {["Content-Type"] = "application/json", ["Authorization"] = "Bearer k" .. n}, nil)
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d rps=%.0f p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6), latency:percentile(50),
    latency:percentile(99), e.connect + e.read + e.write + e.status + e.timeout))
end
