# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run http: "/" and 429 answers per second under wrk.

# Answers per second of one path under wrk (keep-alive, 4 connections), with corvane's CPU per answer.
wrk_round() {
  local label=$1 path=$2 seconds=5 before after out requests rate non2xx
  before=$(cpu_ns "$corvane_pid")
  out=$(wrk -t 2 -c 4 -d "${seconds}s" "http://127.0.0.1:$corvane_port$path") || die "wrk failed: $out"
  after=$(cpu_ns "$corvane_pid")
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out")
  printf '| %s | %s | %s | %s | %s |\n' "$label" "$rate" "$requests" "${non2xx:-0}" \
    "$(awk -v d=$((after - before)) -v n="$requests" 'BEGIN { printf "%.1f", d / n / 1e3 }')"
  if awk -v rate="$rate" 'BEGIN { exit !(rate >= 20000) }'; then
    echo "- $label: met ($rate answers/s)" >>"$work/http_goals"
  else
    echo "- $label: missed ($rate answers/s)" >>"$work/http_goals"
  fi
}

measure_http() {
  local status
  {
    echo "Answers per second under wrk (2 threads, 4 keep-alive connections, 5 s each):"
    echo
    echo "| path | answers/s | answers | non-2xx | corvane CPU µs per answer |"
    echo "|---|---:|---:|---:|---:|"
    start_corvane "$TEST_URI"
    wrk_round '"/" (landing page)' /
    start_corvane "$TEST_URI" --use_ratelimit --rate_limit_size=1 --rate_limit_interval=1h
    curl -s -o /dev/null "http://127.0.0.1:$corvane_port/metrics"
    status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$corvane_port/metrics")
    [ "$status" = 429 ] || die "rate limit: the second scrape answered $status, not 429"
    wrk_round '429 on "/metrics" (bucket empty)' /metrics
    stop_corvane
    echo
    echo "Goal, at least 20,000 answers/s at concurrency 4 for each:"
    echo
    cat "$work/http_goals"
  }
}

# The scrapes section from the rounds so far; the argument names the domain counts measured in full.

run_http() {
  local body=$work/http_section.md
  : >"$work/http_goals"
  machine_notes >"$work/notes.md"
  measure_http >"$work/http.md"
  { echo "## Landing page and 429 answers"; echo; cat "$work/notes.md"; echo; cat "$work/http.md"; } >"$body"
  cat "$body"
  write_section http "$body"
}
