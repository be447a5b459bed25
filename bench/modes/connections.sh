# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run connections: idle connections held, and admission at the bound.

# corvane's connection bound, which it logs when it first evicts a connection: idle connections are opened
# until it does (at most $1 of them), then closed.
bound_under_load() {
  python3 - "$corvane_port" "$work/exporter.log" "$1" <<'EOF'
import re, socket, sys, time
port, log, most = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

def stated():
    with open(log) as lines:
        found = re.search(r"Accepting at most (\d+) connections", lines.read())
    return found.group(1) if found else None

# The kernel queues connections faster than corvane takes them: after the last one, wait for corvane.
held, deadline = [], None
while (bound := stated()) is None and (deadline is None or time.monotonic() < deadline):
    if len(held) < most:
        held.append(socket.create_connection(("127.0.0.1", port)))
    else:
        deadline = deadline or time.monotonic() + 10
        time.sleep(0.05)
if bound:
    print(bound)
EOF
}

run_connections() {
  local idle admit bound body=$work/connections.md admit_files=1100
  machine_notes >"$work/notes.md"
  # corvane and the driver each hold one end of every connection.
  ulimit -Sn "$(ulimit -Hn)"
  [ "$(ulimit -Sn)" -ge $((idle_connections + 200)) ] ||
    die "the hard limit on open files ($(ulimit -Hn)) is too low for $idle_connections connections"
  start_corvane "$TEST_URI"
  say "connections: $idle_connections idle connections, $reps round(s)"
  idle=$("$CONNECTIONS" idle --port "$corvane_port" --pid "$corvane_pid" --connections "$idle_connections" \
    --rounds "$reps") || die "connections driver failed: $idle"
  stop_corvane
  # A bound of about a thousand, so that filling it takes a moment.
  corvane_prefix="prlimit --nofile=$admit_files:$admit_files --"
  start_corvane "$TEST_URI"
  corvane_prefix=""
  bound=$(bound_under_load "$admit_files")
  [ -n "$bound" ] || die "corvane did not state its connection bound within $admit_files connections"
  say "connections: admitting at corvane's bound $bound"
  admit=$("$CONNECTIONS" admit --port "$corvane_port" --bound "$bound") || die "connections driver failed: $admit"
  stop_corvane
  local summary=$(grep '^summary' <<<"$idle") per_kib ratio
  per_kib=$(field per_connection_kib "$summary")
  ratio=$(field ratio "$summary")
  {
    echo "## Connections: idle ones held, and admission at the bound"
    echo
    cat "$work/notes.md"
    echo "- Command: bench/run connections --idle $idle_connections --reps $reps; corvane on $TEST_URI, compiled-in defaults, open-file limit $(ulimit -Sn); admission with $admit_files open files (bound $bound)"
    echo
    echo "Each round: 300 scrapes on one keep-alive connection with nothing else open; $idle_connections connections opened, each answered once (\`/\`) and left idle; the same scrapes; the connections closed."
    echo
    echo "| round | scrape p50, none open (ms) | scrape p50, $idle_connections idle (ms) | RSS before (MB) | RSS held (MB) | threads held | RSS per idle connection (KiB) | opening them (s) |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
    grep '^round' <<<"$idle" | while read -r line; do
      printf '| %s | %s | %s | %.1f | %.1f | %s | %s | %s |\n' "$(field round "$line")" "$(field p50_none_ms "$line")" \
        "$(field p50_idle_ms "$line")" "$(mb_of_kb "$(field rss_before_kib "$line")")" \
        "$(mb_of_kb "$(field rss_held_kib "$line")")" "$(field threads_held "$line")" \
        "$(field per_connection_kib "$line")" "$(field open_s "$line")"
    done
    echo
    echo "Admission (open-file limit $admit_files, bound $(field bound "$admit")): connect to a whole answer of \`/\` on a new connection, $(field admits "$admit") each way."
    echo
    echo "| | p50 (ms) | p99 (ms) |"
    echo "|---|---:|---:|"
    echo "| below the bound | $(field below_p50_ms "$admit") | $(field below_p99_ms "$admit") |"
    echo "| at the bound (an idle connection closed first) | $(field at_bound_p50_ms "$admit") | $(field at_bound_p99_ms "$admit") |"
    echo
    echo "Goals:"
    echo
    echo "- At most 16 KiB of resident memory per idle connection: $(awk -v k="$per_kib" 'BEGIN { print (k <= 16 ? "met" : "missed") }') ($per_kib KiB, the largest of the rounds)"
    echo "- Scrape median with $idle_connections idle connections within 10 % of the median with none: $(awk -v r="$ratio" 'BEGIN { print (r <= 1.10 ? "met" : "missed") }') (ratio $ratio, medians of the rounds)"
  } >"$body"
  cat "$body"
  write_section connections "$body"
}
