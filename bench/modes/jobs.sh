# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run jobs: what jobs adds to a scrape.

# The sandbox's domains, none in a job: corvane with `stats: []`, without and with `jobs: true`, in turn, at
# concurrency 1. One row of jobs.tsv: setup, domains, p50 ms, own CPU ms per scrape, job samples per scrape.
measure_jobs() {
  local domains=$1 scrapes warmup rep setup out cpu samples
  set_domains "$domains"
  scrapes=$(scrapes_for "$domains")
  warmup=$(warmup_for "$domains")
  for rep in $(seq 1 "$reps"); do
    for setup in without with; do
      say "$domains domain(s), round $rep/$reps: corvane $setup jobs ($scrapes scrapes)"
      config_extra=$(printf 'libvirt:\n  stats: []\n  jobs: %s\n' "$([ $setup = with ] && echo true || echo false)")
      start_corvane "$SYSTEM_URI"
      samples=$(curl -s "http://127.0.0.1:$corvane_port/metrics" | grep -c '^libvirt_domain_job_' || true)
      out=$("$LOAD" --port "$corvane_port" --requests "$scrapes" --concurrency 1 --warmup "$warmup" \
        --cpu-of "$corvane_pid" 2>&1) || die "load driver failed: $out"
      cpu=$(grep '^cpu_ms_per_request' <<<"$out")
      printf '%s\t%s\t%s\t%s\t%s\n' "$setup" "$domains" "$(field p50 "$out")" "$(field "$corvane_pid" "$cpu")" \
        "$samples" >>"$work/jobs.tsv"
      stop_corvane
    done
  done
  config_extra=""
}

summarize_jobs() {
  awk -F'\t' "$AWK_MEDIAN"'
    {
      if (!($2 in seen)) { seen[$2] = 1; order[++counts] = $2 }
      p50[$1, $2] = p50[$1, $2] " " $3; cpu[$1, $2] = cpu[$1, $2] " " $4; samples[$1, $2] = $5
    }
    END {
      print "| domains | setup | job samples per scrape | p50 ms | own CPU ms per scrape |"
      print "|---:|---|---:|---:|---:|"
      for (k = 1; k <= counts; k++) {
        d = order[k]
        for (s = 1; s <= 2; s++) {
          name = s == 1 ? "without" : "with"
          printf "| %s | %s jobs | %s | %.3f | %.3f |\n", d, name, samples[name, d], median(p50[name, d]), median(cpu[name, d])
        }
      }
      print ""
      print "Goals:"
      print ""
      for (k = 1; k <= counts; k++) {
        d = order[k]
        added = median(p50["with", d]) / median(p50["without", d]) - 1
        if (d == 50) printf "- jobs adds at most 10 %% to the median scrape latency at 50 domains without a job: %s (%+.1f %%)\n", added <= 0.1 ? "met" : "missed", added * 100
      }
    }' "$work/jobs.tsv"
}

run_jobs() {
  local domains measured="" body=$work/jobs.md
  : >"$work/jobs.tsv"
  machine_notes >"$work/notes.md"
  for domains in $domain_counts; do
    [ "$domains" -gt 0 ] || die "jobs: domain counts above 0 only"
    measure_jobs "$domains"
    measured="${measured:+$measured }$domains"
    {
      echo "## Jobs: what jobs adds to a scrape"
      echo
      cat "$work/notes.md"
      echo "- The sandbox's domains, none in a job; \`stats: []\`, concurrency 1, $reps round(s) per setup in turn, each with a corvane of its own."
      echo "- Command: bench/run jobs --domains \"$domain_counts\" --reps $reps"
      [ "$measured" = "$domain_counts" ] || echo "- Incomplete: measured for $measured of \"$domain_counts\" domains; the run ended early"
      echo
      summarize_jobs
    } >"$body"
    write_section jobs "$body"
  done
  restore_sandbox
  cat "$body"
}
