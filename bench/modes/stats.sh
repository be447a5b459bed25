# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run stats: the libvirt setting.

# The configurations compared: without the libvirt setting, the CPU group alone, every group.
readonly STATS_SETUPS="default none all"
stats_config() {
  case "$1" in
    default) echo "" ;;
    none) printf 'libvirt:\n  stats: []\n' ;;
    all) printf 'libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n' ;;
  esac
}

# Rounds at concurrency 1: each setup in turn, one corvane each, so that drift falls on all alike. One row
# of stats.tsv: setup, domains, p50 ms, own CPU ms per scrape, peak RSS kB, samples per scrape.
measure_stats() {
  local domains=$1 scrapes warmup rep setup out cpu daemon samples
  set_domains "$domains"
  daemon=$(libvirtd_pid) || die "no libvirtd pid in /run/libvirtd.pid"
  scrapes=$(scrapes_for "$domains")
  warmup=$(warmup_for "$domains")
  out=$(/usr/bin/time -f 'maxrss_kb=%M' -o "$work/time.txt" \
    "$FLOOR" --uri "$SYSTEM_URI" --scrapes "$scrapes" --concurrency 1 --warmup "$warmup") || die "floor failed: $out"
  printf 'floor\t%s\t%s\t%s\t%s\t-\n' "$domains" "$(field p50 "$out")" "$(field cpu_ms_per_scrape "$out")" \
    "$(field maxrss_kb "$(cat "$work/time.txt")")" >>"$work/stats.tsv"
  for rep in $(seq 1 "$reps"); do
    for setup in $STATS_SETUPS; do
      say "$domains domain(s), round $rep/$reps: corvane with $setup ($scrapes scrapes)"
      config_extra=$(stats_config "$setup")
      start_corvane "$SYSTEM_URI"
      samples=$(curl -s "http://127.0.0.1:$corvane_port/metrics" | grep -vc '^#')
      out=$("$LOAD" --port "$corvane_port" --requests "$scrapes" --concurrency 1 --warmup "$warmup" \
        --cpu-of "$corvane_pid" 2>&1) || die "load driver failed: $out"
      cpu=$(grep '^cpu_ms_per_request' <<<"$out")
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$setup" "$domains" "$(field p50 "$out")" "$(field "$corvane_pid" "$cpu")" \
        "$(status_kb "$corvane_pid" VmHWM)" "$samples" >>"$work/stats.tsv"
      stop_corvane
    done
  done
  config_extra=""
}

summarize_stats() {
  awk -F'\t' "$AWK_MEDIAN"'
    {
      if (!($2 in seen)) { seen[$2] = 1; order[++counts] = $2 }
      p50[$1, $2] = p50[$1, $2] " " $3; cpu[$1, $2] = cpu[$1, $2] " " $4
      if ($5 > rss[$1, $2]) rss[$1, $2] = $5
      if ($6 != "-") samples[$1, $2] = $6
    }
    END {
      print "| domains | setup | samples per scrape | p50 ms | × default | own CPU ms per scrape | Δ CPU ms vs default | peak RSS MB |"
      print "|---:|---|---:|---:|---:|---:|---:|---:|"
      for (k = 1; k <= counts; k++) {
        d = order[k]
        dp = median(p50["default", d]); dc = median(cpu["default", d])
        printf "| %s | floor | - | %.3f | - | %.3f | - | %.1f |\n", d, median(p50["floor", d]), median(cpu["floor", d]), rss["floor", d] / 1024
        split("default none all", setups, " ")
        for (i = 1; i <= 3; i++) {
          s = setups[i]; sp = median(p50[s, d]); sc = median(cpu[s, d])
          printf "| %s | %s | %s | %.3f | %.2f | %.3f | %+.3f | %.1f |\n", d, s == "none" ? "`stats: []`" : s == "all" ? "all groups" : "default", samples[s, d], sp, sp / dp, sc, sc - dc, rss[s, d] / 1024
        }
        ratio[d] = median(p50["none", d]) / dp
        added[d] = (median(cpu["all", d]) - dc) / (d / 10)
        memory[d] = (rss["all", d] - rss["floor", d]) / 1024
      }
      print ""
      print "Goals:"
      print ""
      if (10 in ratio) printf "- `stats: []` at most 0.3 × the default'\''s median latency at 10 domains: %s (%.2f ×)\n", ratio[10] <= 0.3 ? "met" : "missed", ratio[10]
      # Below 10 domains the difference, a fraction of the rounds'\'' spread, says nothing per 10 domains.
      line = ""; ok = 1
      for (k = 1; k <= counts; k++) {
        d = order[k]; if (d < 10) continue
        line = line sprintf("%s%s domains %+.3f ms", line == "" ? "" : ", ", d, added[d]); if (added[d] > 0.2) ok = 0
      }
      if (line != "") printf "- Every group adds at most 0.2 ms of own CPU per scrape per 10 domains over the default: %s (%s per 10 domains)\n", ok ? "met" : "missed", line
      if (50 in memory) printf "- Peak memory with every group within 4 MiB of the floor'\''s at 50 domains: %s (%+.1f MiB)\n", memory[50] <= 4 ? "met" : "missed", memory[50]
    }' "$work/stats.tsv"
}

run_stats() {
  local domains measured="" body=$work/stats.md
  : >"$work/stats.tsv"
  machine_notes >"$work/notes.md"
  for domains in $domain_counts; do
    [ "$domains" -gt 0 ] || die "stats: domain counts above 0 only"
    measure_stats "$domains"
    measured="${measured:+$measured }$domains"
    {
      echo "## Domain statistics: the libvirt setting"
      echo
      cat "$work/notes.md"
      echo "- Concurrency 1; $reps round(s) per setup, the setups in turn, each with a corvane of its own; the floor once per domain count (its peak RSS is the memory reference). Own CPU as in the scrapes section."
      echo "- Command: bench/run stats --domains \"$domain_counts\" --reps $reps"
      [ "$measured" = "$domain_counts" ] || echo "- Incomplete: measured for $measured of \"$domain_counts\" domains; the run ended early"
      echo
      summarize_stats
    } >"$body"
    write_section stats "$body"
  done
  restore_sandbox
  cat "$body"
}
