-- wrk script of the search server's load run (scripts/load.sh): rotates
-- searches over a word list, result pages 1-3 and document views, counts
-- bodies that are not a results or view page or that hold an error block,
-- and prints requests/s, p50, p95 and every error count.
-- QS_LOAD_WORDS (words separated by spaces) replaces the word list; views
-- open the first document of a word, so every word should find one.
local words = {"free", "software", "license", "copyright", "gnu", "debian", "public", "warranty"}
local env = os.getenv("QS_LOAD_WORDS")
if env and #env > 0 then
  words = {}
  for w in string.gmatch(env, "%S+") do table.insert(words, w) end
end
local n = 0
local bad = 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
end

request = function()
  n = n + 1
  local w = words[(n % #words) + 1]
  local path
  local kind = n % 4
  if kind == 3 then
    path = "/qsearch?action=view&QueryZip=" .. w .. "&DocOffset=1"
  else
    path = "/qsearch?Template=results.htm&QueryText=" .. w .. "&ResultStart=" .. (kind * 10 + 1)
  end
  return wrk.format("GET", path)
end

response = function(status, headers, body)
  if status ~= 200 or string.find(body, "<h3>", 1, true) or
     not (string.find(body, "class=\"summary\"", 1, true) or string.find(body, "class=\"title\"", 1, true)) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local body_errors = 0
  for _, t in ipairs(threads) do
    body_errors = body_errors + (t:get("bad") or 0)
  end
  local e = summary.errors
  io.write(string.format("requests/s %.0f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("p50 %.2f ms  p95 %.2f ms\n", latency:percentile(50) / 1000, latency:percentile(95) / 1000))
  io.write(string.format("errors connect %d read %d write %d status %d timeout %d body %d\n",
                         e.connect, e.read, e.write, e.status, e.timeout, body_errors))
  local total = e.connect + e.read + e.write + e.status + e.timeout + body_errors
  io.write(total == 0 and "load: passed\n" or "load: FAILED\n")
end
