-- wrk script: POSTs one fixed body on every request and checks every response.
-- Usage: wrk ... -s check.lua URL -- 'REQUEST BODY' 'EXPECTED RESPONSE BODY' [DEPTH [close]]
-- The request is static (formatted once per thread), so checking adds no per-request Lua call
-- on the sending side; the response hook counts statuses other than 200 and bodies other than
-- the expected one. With a DEPTH above 1, DEPTH requests go in one write (wrk then waits for
-- their DEPTH answers, each checked, before the next write). With "close", every request says
-- `Connection: close` and every answer must say it too: wrk then closes the connection after
-- the answer and opens a new one for the next request, so each request is a connection of its
-- own (an answer without it counts in bad_close). `done` prints one line,
-- "LOADRESULT key=value ...", for bench/load/run.

local threads = {}

function setup(thread)
  threads[#threads + 1] = thread
end

function init(args)
  wrk.method = "POST"
  wrk.body = args[1] or "{}"
  wrk.headers["Content-Type"] = "application/json"
  expected = args[2] or ""
  local depth = tonumber(args[3] or "1") or 1
  closing = args[4] == "close"
  if closing then
    wrk.headers["Connection"] = "close"
  end
  if depth > 1 then
    local batch = string.rep(wrk.format(), depth)
    request = function()
      return batch
    end
  end
  responses = 0
  bad_status = 0
  bad_body = 0
  bad_close = 0
  first_bad = ""
end

function response(status, headers, body)
  responses = responses + 1
  local bad = false
  if status ~= 200 then
    bad_status = bad_status + 1
    bad = true
  end
  if body ~= expected then
    bad_body = bad_body + 1
    bad = true
  end
  if closing then
    local c = headers["Connection"] or headers["connection"] or ""
    if string.lower(c) ~= "close" then
      bad_close = bad_close + 1
      bad = true
    end
  end
  if bad and first_bad == "" then
    first_bad = status .. " " .. string.sub(body or "", 1, 120)
  end
end

function done(summary, latency, requests)
  local n, s, b, c, first = 0, 0, 0, 0, ""
  for _, t in ipairs(threads) do
    n = n + (t:get("responses") or 0)
    s = s + (t:get("bad_status") or 0)
    b = b + (t:get("bad_body") or 0)
    c = c + (t:get("bad_close") or 0)
    local f = t:get("first_bad") or ""
    if first == "" and f ~= "" then first = f end
  end
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "LOADRESULT requests=%d checked=%d seconds=%.3f rps=%.1f p50_us=%d p90_us=%d p99_us=%d " ..
    "max_us=%d bad_status=%d bad_body=%d bad_close=%d connect=%d read=%d write=%d timeout=%d http_status=%d\n",
    summary.requests, n, seconds, summary.requests / seconds,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    s, b, c, e.connect, e.read, e.write, e.timeout, e.status))
  if first ~= "" then
    -- Newlines would break the one-line format.
    io.write("LOADFIRSTBAD " .. string.gsub(first, "[\r\n]", " ") .. "\n")
  end
end
