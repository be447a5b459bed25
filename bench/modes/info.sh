# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run info: the info families and metadata labels.

# The configurations compared: every statistics group, and the same with every info family and one
# metadata label.
info_config() {
  printf 'libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n'
  [ "$1" = stats ] || printf '  info: [domain, block, interface, openstack]\n  metadata_labels:\n    - {label: team, namespace: "https://example.com/xmlns/ops/1.0", path: owner/team}\n'
}

# Seconds of one scrape of /metrics.
scrape_seconds() { curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$corvane_port/metrics"; }

# One row of info.tsv per corvane: setup, domains, cold first scrape ms, warm median scrape ms, own CPU ms
# per scrape, RSS kB after the scrapes, info samples in the first scrape and in a warm one.
measure_info() {
  local domains=$1 scrapes warmup rep setup out cpu cold warm first_info warm_info i
  set_domains "$domains"
  scrapes=$(scrapes_for "$domains")
  warmup=$(warmup_for "$domains")
  for rep in $(seq 1 "$reps"); do
    for setup in stats info; do
      say "$domains domain(s), round $rep/$reps: corvane with $setup ($scrapes scrapes)"
      config_extra=$(info_config "$setup")
      start_corvane "$SYSTEM_URI"
      cold=$(curl -s -o "$work/first.txt" -w '%{time_total}' "http://127.0.0.1:$corvane_port/metrics")
      first_info=$(grep -c '^libvirt_domain_[a-z_]*info{' "$work/first.txt" || true)
      warm=$(for i in $(seq 1 9); do scrape_seconds; echo; done | median)
      out=$("$LOAD" --port "$corvane_port" --requests "$scrapes" --concurrency 1 --warmup "$warmup" \
        --cpu-of "$corvane_pid" 2>&1) || die "load driver failed: $out"
      cpu=$(grep '^cpu_ms_per_request' <<<"$out")
      warm_info=$(curl -s "http://127.0.0.1:$corvane_port/metrics" | grep -c '^libvirt_domain_[a-z_]*info{' || true)
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$setup" "$domains" "$(ms_of_seconds "$cold")" \
        "$(ms_of_seconds "$warm")" "$(field "$corvane_pid" "$cpu")" \
        "$(status_kb "$corvane_pid" VmRSS)" "$first_info" "$warm_info" >>"$work/info.tsv"
      stop_corvane
    done
  done
  config_extra=""
}

summarize_info() {
  awk -F'\t' "$AWK_MEDIAN"'
    {
      if (!($2 in seen)) { seen[$2] = 1; order[++counts] = $2 }
      cold[$1, $2] = cold[$1, $2] " " $3; warm[$1, $2] = warm[$1, $2] " " $4; cpu[$1, $2] = cpu[$1, $2] " " $5
      rss[$1, $2] = rss[$1, $2] " " $6; first[$1, $2] = first[$1, $2] " " $7; info[$1, $2] = $8
    }
    END {
      print "| domains | setup | info samples (first scrape, warm) | first scrape ms | warm scrape ms | first ÷ warm | own CPU ms per scrape | Δ CPU ms | RSS MB |"
      print "|---:|---|---|---:|---:|---:|---:|---:|---:|"
      for (k = 1; k <= counts; k++) {
        d = order[k]
        split("stats info", setups, " ")
        for (i = 1; i <= 2; i++) {
          s = setups[i]
          printf "| %s | %s | %s, %s | %.2f | %.2f | %.2f | %.3f | %+.3f | %.1f |\n", d, s == "stats" ? "every group" : "every group + all info", median(first[s, d]), info[s, d], median(cold[s, d]), median(warm[s, d]), median(cold[s, d]) / median(warm[s, d]), median(cpu[s, d]), median(cpu[s, d]) - median(cpu["stats", d]), median(rss[s, d]) / 1024
        }
        added[d] = (median(cpu["info", d]) - median(cpu["stats", d])) / (d / 10)
        memory[d] = (median(rss["info", d]) - median(rss["stats", d])) / d
        ratio[d] = median(cold["info", d]) / median(warm["info", d])
      }
      print ""
      print "Goals:"
      print ""
      for (k = 1; k <= counts; k++) {
        d = order[k]
        printf "- %s domains: own CPU %+.3f ms per scrape per 10 domains (goal ≤ +0.1): %s; memory %+.2f KiB per domain (goal ≤ 2): %s", d, added[d], added[d] <= 0.1 ? "met" : "missed", memory[d], memory[d] <= 2 ? "met" : "missed"
        if (d == 50) printf "; first scrape %.2f × a warm one (goal ≤ 1.5): %s", ratio[d], ratio[d] <= 1.5 ? "met" : "missed"
        print ""
      }
    }' "$work/info.tsv"
}

run_info() {
  local domains measured="" body=$work/info.md
  : >"$work/info.tsv"
  machine_notes >"$work/notes.md"
  for domains in $domain_counts; do
    [ "$domains" -gt 0 ] || die "info: domain counts above 0 only"
    measure_info "$domains"
    measured="${measured:+$measured }$domains"
    {
      echo "## Info families from the domain descriptions"
      echo
      cat "$work/notes.md"
      echo "- Concurrency 1; $reps round(s) per setup, the setups in turn, each with a corvane of its own. First scrape: the first /metrics right after start-up (cold description cache); warm: the median of the 9 that follow. RSS after the timed scrapes. Own CPU as in the scrapes section."
      echo "- Command: bench/run info --domains \"$domain_counts\" --reps $reps"
      [ "$measured" = "$domain_counts" ] || echo "- Incomplete: measured for $measured of \"$domain_counts\" domains; the run ended early"
      echo
      summarize_info
    } >"$body"
    write_section info "$body"
  done
  restore_sandbox
  cat "$body"
}
