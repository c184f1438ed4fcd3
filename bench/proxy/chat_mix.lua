-- wrk script: POST chat bodies picked at random from the files given as script
-- arguments, and print one machine-readable result line.
--   wrk -t2 -c200 -d60s -s chat_mix.lua URL -- a.json b.json ...
local bodies = {}

init = function(args)
  for i = 1, #args do
    local f = assert(io.open(args[i], "rb"))
    bodies[#bodies + 1] = f:read("*a")
    f:close()
  end
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
end

request = function()
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"},
    bodies[math.random(#bodies)])
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d rps=%.0f p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6), latency:percentile(50),
    latency:percentile(99), e.connect + e.read + e.write + e.status + e.timeout))
end
