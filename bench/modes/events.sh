# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run events: what counting domain events and keeping the info families' descriptions cost a scrape,
# with no event arriving and under a storm.

readonly EVENT_STORM=$BUILD/bench/storm/event_storm

# The setups in turn: neither events nor info (off), events alone, and events with every info family over
# the one event connection (events+info).
readonly EVENT_SETUPS="off events events+info"
events_config() {
  printf 'libvirt:\n  stats: [state, cpu]\n'
  case $1 in
    events) printf '  events: true\n' ;;
    events+info) printf '  events: true\n  info: [domain, block, interface, openstack]\n' ;;
  esac
}

# The run time so far, in ns, of corvane's event loop thread (named "event loop"); 0 without one.
loop_thread_ns() {
  local task
  for task in /proc/"$1"/task/*; do
    if [ "$(cat "$task/comm" 2>/dev/null)" = "event loop" ]; then
      cut -d' ' -f1 "$task/schedstat"
      return
    fi
  done
  echo 0
}

# The sum of corvane's lifecycle counts in one scrape.
lifecycle_events() {
  curl -s "http://127.0.0.1:$corvane_port/metrics" |
    awk '/^libvirt_domain_lifecycle_events_total\{/ { sum += $2 } END { printf "%d", sum }'
}

# One row of events.tsv per corvane: setup, domains, quiet p50 ms, quiet own CPU ms per scrape, RSS kB,
# storm p50 ms, storm events a second, events the storm made, lifecycle events corvane counted during it,
# the event loop thread's run time per quiet scrape (warm-up included) in ms.
measure_events() {
  local domains=$1 scrapes warmup rep setup out cpu quiet_p50 rss storm_out storm_p50 storm_pid before after
  local names loop_before loop_ms
  set_domains "$domains"
  names=$(virsh -q -c "$SYSTEM_URI" list --name | grep '^corvane-sbx-[0-9]*$' | tr '\n' ' ')
  scrapes=$(scrapes_for "$domains")
  warmup=$(warmup_for "$domains")
  for rep in $(seq 1 "$reps"); do
    for setup in $EVENT_SETUPS; do
      say "$domains domain(s), round $rep/$reps: corvane with $setup, quiet then under a storm"
      config_extra=$(events_config "$setup")
      start_corvane "$SYSTEM_URI"
      loop_before=$(loop_thread_ns "$corvane_pid")
      out=$("$LOAD" --port "$corvane_port" --requests "$scrapes" --concurrency 1 --warmup "$warmup" \
        --cpu-of "$corvane_pid" 2>&1) || die "load driver failed: $out"
      loop_ms=$(awk -v ns="$(($(loop_thread_ns "$corvane_pid") - loop_before))" -v n="$((scrapes + warmup))" \
        'BEGIN { printf "%.4f", ns / 1e6 / n }')
      quiet_p50=$(field p50 "$out")
      cpu=$(field "$corvane_pid" "$(grep '^cpu_ms_per_request' <<<"$out")")
      rss=$(status_kb "$corvane_pid" VmRSS)
      before=$(lifecycle_events)
      # The storm outlasts the scrapes; its own figures come when it ends.
      # shellcheck disable=SC2086  # one argument per domain name
      "$EVENT_STORM" --uri "$SYSTEM_URI" --rate "$storm_rate" --seconds "$storm_seconds" --threads 5 $names \
        >"$work/storm.out" 2>&1 &
      storm_pid=$!
      sleep 1
      out=$("$LOAD" --port "$corvane_port" --requests "$scrapes" --concurrency 1 --warmup 1 2>&1) ||
        die "load driver failed: $out"
      storm_p50=$(field p50 "$out")
      wait "$storm_pid" || die "event storm failed: $(cat "$work/storm.out")"
      storm_out=$(cat "$work/storm.out")
      sleep 1
      after=$(lifecycle_events)
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$setup" "$domains" "$quiet_p50" "$cpu" "$rss" \
        "$storm_p50" "$(field rate "$storm_out")" "$(field events "$storm_out")" "$((after - before))" "$loop_ms" \
        >>"$work/events.tsv"
      stop_corvane
    done
  done
  config_extra=""
}

summarize_events() {
  awk -F'\t' -v setups="$EVENT_SETUPS" "$AWK_MEDIAN"'
    {
      if (!($2 in seen)) { seen[$2] = 1; order[++counts] = $2 }
      quiet[$1, $2] = quiet[$1, $2] " " $3; cpu[$1, $2] = cpu[$1, $2] " " $4; rss[$1, $2] = rss[$1, $2] " " $5
      storm[$1, $2] = storm[$1, $2] " " $6; rate[$1, $2] = rate[$1, $2] " " $7
      made[$1, $2] += $8; counted[$1, $2] += $9; loop[$1, $2] = loop[$1, $2] " " $10
    }
    END {
      n = split(setups, names, " ")
      print "| domains | setup | quiet p50 ms | own CPU ms per scrape | event loop thread ms per scrape | RSS MB | storm events/s | storm p50 ms | events counted ÷ made |"
      print "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
      for (k = 1; k <= counts; k++) {
        d = order[k]
        for (s = 1; s <= n; s++) {
          name = names[s]
          on = name != "off"
          printf "| %s | %s | %.3f | %.3f | %s | %.1f | %.0f | %.3f | %s |\n", d, name, median(quiet[name, d]), median(cpu[name, d]), on ? sprintf("%.4f", median(loop[name, d])) : "–", median(rss[name, d]) / 1024, median(rate[name, d]), median(storm[name, d]), on ? sprintf("%.3f", counted[name, d] / made[name, d]) : "–"
        }
      }
      print ""
      print "Goals:"
      print ""
      for (k = 1; k <= counts; k++) {
        d = order[k]
        for (s = 2; s <= n; s++) {
          name = names[s]
          extra = median(cpu[name, d]) - median(cpu["off", d])
          goal = name == "events+info" ? sprintf(" (goal ≤ +0.1): %s", extra <= 0.1 ? "met" : "missed") : ""
          printf "- %s domains, no event arriving, %s: own CPU %+.3f ms per scrape%s; the event loop thread %.4f ms per scrape; RSS %+.2f MB\n", d, name, extra, goal, median(loop[name, d]), (median(rss[name, d]) - median(rss["off", d])) / 1024
        }
        added = median(storm["events", d]) / median(storm["off", d]) - 1
        printf "- %s domains, under a storm of %.0f events a second: median scrape latency %+.1f %% with events (goal ≤ +10 %%): %s\n", d, median(rate["events", d]), added * 100, added <= 0.1 ? "met" : "missed"
      }
    }' "$work/events.tsv"
}

run_events() {
  local domains measured="" body=$work/events.md
  : >"$work/events.tsv"
  [ -x "$EVENT_STORM" ] || die "event_storm not built: $EVENT_STORM"
  machine_notes >"$work/notes.md"
  for domains in $domain_counts; do
    [ "$domains" -gt 0 ] || die "events: domain counts above 0 only"
    measure_events "$domains"
    measured="${measured:+$measured }$domains"
    {
      echo "## Events: what counting domain events (and the info families) cost a scrape"
      echo
      cat "$work/notes.md"
      echo "- \`stats: [state, cpu]\` alone (off), with \`events: true\` (events), and with \`events: true\` and \`info: [domain, block, interface, openstack]\` (events+info) in turn, concurrency 1, $reps round(s) each, a corvane of its own each. Quiet: no event arriving; own CPU as in the scrapes section, the event loop thread's run time (/proc schedstat) over the quiet scrapes and their warm-up, RSS after the quiet scrapes. Storm: bench/storm/event_storm suspending and resuming the sandbox domains at $storm_rate calls a second on 5 connections (each call one lifecycle event), the same storm for both setups; the storm also loads libvirtd and the machine, so only the two setups' ratio is corvane's."
      echo "- Command: bench/run events --domains \"$domain_counts\" --reps $reps --rate $storm_rate"
      [ "$measured" = "$domain_counts" ] || echo "- Incomplete: measured for $measured of \"$domain_counts\" domains; the run ended early"
      echo
      summarize_events
    } >"$body"
    write_section events "$body"
  done
  restore_sandbox
  cat "$body"
}
