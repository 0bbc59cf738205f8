-- One request for every connection of a wrk run, set from the environment by scripts/bench:
--   BENCH_METHOD (GET or POST), BENCH_BODY_FILE (the POST body), BENCH_STOP_AFTER (optional: stop once this
--   many answers arrived, for runs sized by count rather than time; it prints "BENCH-STOPPED" then, and
--   scripts/bench interrupts wrk, which ends the run early and reports).
-- done() prints one line "BENCH {...}" with the counts and latency percentiles (microseconds) for the script.
wrk.method = os.getenv("BENCH_METHOD") or "GET"
local bodyFile = os.getenv("BENCH_BODY_FILE")
if bodyFile and bodyFile ~= "" then
  local f = assert(io.open(bodyFile, "rb"))
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "application/json"
end

local stopAfter = tonumber(os.getenv("BENCH_STOP_AFTER") or "")
if stopAfter then
  local answered = 0
  function response(status, headers, body)
    answered = answered + 1
    if answered == stopAfter then
      -- Stopping the thread does not end wrk's timed wait: the script is told, and interrupts wrk.
      wrk.thread:stop()
      io.write("BENCH-STOPPED\n")
      io.flush()
    end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'BENCH {"requests":%d,"duration_us":%d,"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d,' ..
    '"p50_us":%d,"p90_us":%d,"p99_us":%d,"max_us":%d}\n',
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
