-- wrk script: POST a body of N bytes (first script argument) and print one
-- machine-readable result line.
--   wrk -t2 -c16 -d8s -s post.lua URL -- 2048
init = function(args)
  local n = tonumber(args[1] or "2048")
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = string.rep("a", n)
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d rps=%.0f p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
