# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run guest: what libvirt.guest costs a scrape, and what the reader costs per interval.

readonly GUEST_INTERVAL_S=5
readonly GUEST_IDLE_S=60

guest_config() {
  printf 'libvirt:\n  stats: [state, cpu]\n'
  [ "$1" = off ] || printf '  guest: [filesystem, os, hostname, users, timezone, addresses]\n  guest_interval: %ss\n' \
    "$GUEST_INTERVAL_S"
}

# The guests that corvane reads: the domains whose agent answered its last ask.
guests_read() {
  curl -s "http://127.0.0.1:$corvane_port/metrics" |
    awk '/^libvirt_domain_guest_agent_up\{/ && $2 == 1 { n++ } END { printf "%d", n }'
}

# One row of guest.tsv per corvane: setup, domains, guests read, p50 ms, own CPU ms per scrape, RSS kB,
# corvane's CPU ms and libvirtd's CPU ms per interval with no scrape.
measure_guest() {
  local domains=$1 scrapes warmup rep setup out cpu p50 rss read c0 c1 d0 d1 daemon
  set_domains "$domains"
  scrapes=$(scrapes_for "$domains")
  warmup=$(warmup_for "$domains")
  daemon=$(libvirtd_pid) || die "no libvirtd pid"
  for rep in $(seq 1 "$reps"); do
    for setup in off on; do
      say "$domains domain(s), round $rep/$reps: corvane with guest data $setup"
      config_extra=$(guest_config "$setup")
      start_corvane "$SYSTEM_URI"
      sleep $((GUEST_INTERVAL_S + 1))  # every guest read once
      read=$(guests_read)
      out=$("$LOAD" --port "$corvane_port" --requests "$scrapes" --concurrency 1 --warmup "$warmup" \
        --cpu-of "$corvane_pid" 2>&1) || die "load driver failed: $out"
      p50=$(field p50 "$out")
      cpu=$(field "$corvane_pid" "$(grep '^cpu_ms_per_request' <<<"$out")")
      rss=$(status_kb "$corvane_pid" VmRSS)
      # No scrape: what is left is the reader's (and the event connection's).
      c0=$(cpu_ns "$corvane_pid")
      d0=$(daemon_cpu_ns "$daemon")
      sleep "$GUEST_IDLE_S"
      c1=$(cpu_ns "$corvane_pid")
      d1=$(daemon_cpu_ns "$daemon")
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$setup" "$domains" "$read" "$p50" "$cpu" "$rss" \
        "$(per_scrape_ms "$c0" "$c1" $((GUEST_IDLE_S / GUEST_INTERVAL_S)))" \
        "$(per_scrape_ms "$d0" "$d1" $((GUEST_IDLE_S / GUEST_INTERVAL_S)))" >>"$work/guest.tsv"
      stop_corvane
    done
  done
  config_extra=""
}

summarize_guest() {
  awk -F'\t' "$AWK_MEDIAN"'
    {
      if (!($2 in seen)) { seen[$2] = 1; order[++counts] = $2 }
      guests[$1, $2] = $3; p50[$1, $2] = p50[$1, $2] " " $4; cpu[$1, $2] = cpu[$1, $2] " " $5
      rss[$1, $2] = rss[$1, $2] " " $6; idle[$1, $2] = idle[$1, $2] " " $7; daemon[$1, $2] = daemon[$1, $2] " " $8
    }
    END {
      print "| domains | guest data | guests read | p50 ms | own CPU ms per scrape | RSS MB | corvane CPU ms per interval, no scrape | libvirtd CPU ms per interval, no scrape |"
      print "|---:|---|---:|---:|---:|---:|---:|---:|"
      for (k = 1; k <= counts; k++) {
        d = order[k]
        for (s = 1; s <= 2; s++) {
          name = s == 1 ? "off" : "on"
          printf "| %s | %s | %s | %.3f | %.3f | %.1f | %.3f | %.3f |\n", d, name, guests[name, d], median(p50[name, d]), median(cpu[name, d]), median(rss[name, d]) / 1024, median(idle[name, d]), median(daemon[name, d])
        }
      }
      print ""
      print "Goals:"
      print ""
      for (k = 1; k <= counts; k++) {
        d = order[k]
        added = median(cpu["on", d]) - median(cpu["off", d])
        printf "- %s domains: own CPU %+.3f ms per scrape with guest data on (goal ≤ +0.05 ms): %s\n", d, added, added <= 0.05 ? "met" : "missed"
        printf "- %s domains: the reader costs corvane %+.3f ms and libvirtd %+.3f ms of CPU per interval (%s guests read)\n", d, median(idle["on", d]) - median(idle["off", d]), median(daemon["on", d]) - median(daemon["off", d]), guests["on", d]
      }
    }' "$work/guest.tsv"
}

run_guest() {
  local domains measured="" body=$work/guest.md
  : >"$work/guest.tsv"
  machine_notes >"$work/notes.md"
  for domains in $domain_counts; do
    [ "$domains" -gt 0 ] || die "guest: domain counts above 0 only"
    measure_guest "$domains"
    measured="${measured:+$measured }$domains"
    {
      echo "## Guest data: what libvirt.guest costs a scrape, and the reader per interval"
      echo
      cat "$work/notes.md"
      echo "- \`stats: [state, cpu]\` with and without \`guest\` (every part, \`guest_interval: ${GUEST_INTERVAL_S}s\`), concurrency 1, $reps round(s) each, a corvane of its own each, started $((GUEST_INTERVAL_S + 1)) s before its scrapes. The sandbox domains have no agent channel and are never asked; the guests read are those whose agent answers (the sandbox's Linux guest, when it runs: scripts/sandbox-hypervisor guest). Per interval: CPU time of corvane and of libvirtd over ${GUEST_IDLE_S} s without scrapes, divided by the intervals in it."
      echo "- Command: bench/run guest --domains \"$domain_counts\" --reps $reps"
      [ "$measured" = "$domain_counts" ] || echo "- Incomplete: measured for $measured of \"$domain_counts\" domains; the run ended early"
      echo
      summarize_guest
    } >"$body"
    write_section guest "$body"
  done
  restore_sandbox
  cat "$body"
}
