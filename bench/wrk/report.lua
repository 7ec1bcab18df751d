-- Prints wrk's summary as one line that bench/run reads.
--   wrk ... -s report.lua URL            as fast as the server answers
--   wrk ... -s report.lua URL -- MS      each connection waits MS ms before each request,
--                                        so both servers get the same offered rate
init = function(args)
  local pace = tonumber(args[1])
  if pace then
    delay = function() return pace end
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d errors=%d non2xx=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
