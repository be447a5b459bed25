# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run self: what self_metrics adds to a scrape.

# The benchmark's CPU time per scrape (its own thread's), the median of --reps repetitions; the added cost
# is the difference between the runs with and without the families, at the same number of idle connections.
run_self() {
  local body=$work/self.md out
  machine_notes >"$work/notes.md"
  ulimit -Sn "$(ulimit -Hn)"
  say "self metrics: $reps repetition(s) of each case"
  out=$("$SELF_BENCH" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null) || die "self_metrics_bench failed: $out"
  {
    echo "## Self metrics: what they add to a scrape"
    echo
    cat "$work/notes.md"
    echo "- Command: bench/run self --reps $reps (bench/selfmetrics/self_metrics_bench: gather and text encoding of 10 domains' samples and the status, without and with libvirt health and versions, process, HTTP and connection families; 10,000 idle connections are as many open descriptors and idle slots of the connection table)"
    echo
    awk -F, '
      $1 ~ /^"?BM_/ {
        name = $1; gsub(/"/, "", name)
        if (name ~ /_(mean|stddev|cv)$/) next
        sub(/_median$/, "", name)
        cpu[name] = $4
      }
      END {
        print "| case | CPU µs per scrape, without | with | added (ms) | goal (ms) |"
        print "|---|---:|---:|---:|---:|"
        split("0 10000", idle, " "); split("0.05 0.1", goal, " ")
        for (i = 1; i <= 2; i++) {
          without = cpu["BM_Scrape/self:0/idle:" idle[i]]; with = cpu["BM_Scrape/self:1/idle:" idle[i]]
          added[i] = (with - without) / 1000
          printf "| 10 domains, %s idle connections | %.1f | %.1f | %+.4f | %s |\n", idle[i], without, with, added[i], goal[i]
        }
        print ""
        print "| counting open descriptors | none more open (µs) | 10,000 more open (µs) |"
        print "|---|---:|---:|"
        printf "| size of /proc/self/fd (process_open_fds) | %.2f | %.2f |\n", cpu["BM_CountOpenDescriptors/open:0"], cpu["BM_CountOpenDescriptors/open:10000"]
        printf "| listing /proc/self/fd | %.2f | %.2f |\n", cpu["BM_ListOpenDescriptors/open:0"], cpu["BM_ListOpenDescriptors/open:10000"]
        print ""
        print "Goals:"
        print ""
        printf "- self_metrics adds at most 0.05 ms of own CPU per scrape at 10 domains: %s (%+.4f ms)\n", added[1] <= 0.05 ? "met" : "missed", added[1]
        printf "- and at most 0.1 ms with 10,000 idle connections open: %s (%+.4f ms)\n", added[2] <= 0.1 ? "met" : "missed", added[2]
      }' <<<"$out"
  } >"$body"
  cat "$body"
  write_section self_metrics "$body"
}
