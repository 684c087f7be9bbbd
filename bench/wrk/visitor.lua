-- The visitor of bench/fullpath: a wrk script that checks every answer and reports what it
-- saw as one JSON line ("result {...}") at the end. Arguments after wrk's "--", as key=value:
--   expect=FILE     every answer must be 200 with exactly this body (read once, compared whole)
--   upload=FILE     POST this file as the body of every request (default: GET)
--   wave=N          each connection sends one request, no more; when this thread has N
--                   answers it prints "all answered" (the script stops wrk then), and the
--                   result has the time from the first request sent until the last answer
-- Without expect= the script leaves response() undefined, so that wrk neither parses headers
-- nor gathers bodies (a 10 MiB body copied into Lua would cost the visitor more than the
-- relays it measures); the caller then checks statuses and byte counts from the summary.

local ffi = require("ffi")
ffi.cdef [[
  struct fp_timespec { long tv_sec; long tv_nsec; };
  int clock_gettime(int clock, struct fp_timespec *t);
]]
local clock = ffi.new("struct fp_timespec")

-- CLOCK_MONOTONIC in seconds: the same clock as Python's time.monotonic().
local function now()
  ffi.C.clock_gettime(1, clock)
  return tonumber(clock.tv_sec) + tonumber(clock.tv_nsec) * 1e-9
end

local function slurp(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

-- Main environment: the threads, for done().
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

-- Thread environment.
good, bad, first_bad, first_sent_at, all_answered_at = 0, 0, "", 0, 0
local expected, wave, sent = nil, nil, 0

function init(args)
  for _, arg in ipairs(args) do
    local key, value = arg:match("^([%w-]+)=(.*)$")
    if key == "expect" then
      expected = slurp(value)
    elseif key == "upload" then
      wrk.method = "POST"
      wrk.body = slurp(value)
    elseif key == "wave" then
      wave = tonumber(value)
    else
      error("visitor.lua: unknown argument " .. arg)
    end
  end
  if not expected then response = nil end
  if not wave then delay = nil end
end

-- In a wave, every connection's second request waits past any run's end. (wrk asks before
-- each request it sends, so this also marks when the wave began.)
function delay()
  sent = sent + 1
  if sent == 1 then first_sent_at = now() end
  if sent <= wave then return 0 end
  return 3600 * 1000
end

function response(status, headers, body)
  if status == 200 and body == expected then
    good = good + 1
  else
    bad = bad + 1
    if bad == 1 then
      if status ~= 200 then
        first_bad = string.format("status %d", status)
      elseif #body ~= #expected then
        first_bad = string.format("%d body bytes, expected %d", #body, #expected)
      else
        first_bad = "the body differs from the expected one"
      end
    end
  end
  if good + bad == wave then
    all_answered_at = now()
    io.write("all answered\n")
    io.flush()
  end
end

local function quoted(s)
  return '"' .. s:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
end

function done(summary, latency, requests)
  local e = summary.errors
  local parts = {
    string.format('"duration_us": %d, "requests": %d, "bytes": %d', summary.duration,
                  summary.requests, summary.bytes),
    string.format('"connect_errors": %d, "read_errors": %d, "write_errors": %d, ' ..
                  '"status_errors": %d, "timeouts": %d', e.connect, e.read, e.write, e.status,
                  e.timeout),
    string.format('"min_us": %d, "p50_us": %d, "p90_us": %d, "p99_us": %d, "max_us": %d',
                  latency.min, latency:percentile(50), latency:percentile(90),
                  latency:percentile(99), latency.max),
  }
  local good_sum, bad_sum, first, start, finish = 0, 0, "", nil, 0
  for _, t in ipairs(threads) do
    good_sum = good_sum + t:get("good")
    bad_sum = bad_sum + t:get("bad")
    if first == "" then first = t:get("first_bad") end
    local s, f = t:get("first_sent_at"), t:get("all_answered_at")
    if s > 0 and (not start or s < start) then start = s end
    if f == 0 then finish = nil elseif finish then finish = math.max(finish, f) end
  end
  table.insert(parts, string.format('"good": %d, "bad": %d, "first_bad": %s', good_sum, bad_sum,
                                    quoted(first)))
  if start and finish and finish > 0 then
    table.insert(parts, string.format('"all_answered_s": %.6f', finish - start))
  end
  io.write("result {" .. table.concat(parts, ", ") .. "}\n")
end
