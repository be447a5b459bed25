# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run cpu: libvirt.cpu_from and libvirt.share_rounds.

# The configurations compared: the CPU group alone, the figures from the control groups, each with shared
# rounds, and the concurrency each is measured at.
readonly CPU_SETUPS="none:1 cgroup:1 none:2 shared:2 cgroup:2 cgroup-shared:2"
cpu_config() {
  case "$1" in
    none) printf 'libvirt:\n  stats: []\n' ;;
    cgroup) printf 'libvirt:\n  stats: []\n  cpu_from: cgroup\n' ;;
    shared) printf 'libvirt:\n  stats: []\n  share_rounds: true\n' ;;
    cgroup-shared) printf 'libvirt:\n  stats: []\n  cpu_from: cgroup\n  share_rounds: true\n' ;;
  esac
}

# One row of cpu.tsv: setup, domains, concurrency, p50 ms, corvane, libvirtd and QEMU CPU ms per scrape.
measure_cpu() {
  local domains=$1 scrapes warmup rep entry setup concurrency out cpu daemon qemus pid qemu watch
  set_domains "$domains"
  daemon=$(libvirtd_pid) || die "no libvirtd pid in /run/libvirtd.pid"
  qemus=$(qemu_pids)
  scrapes=$(scrapes_for "$domains")
  warmup=$(warmup_for "$domains")
  for rep in $(seq 1 "$reps"); do
    for entry in $CPU_SETUPS; do
      setup=${entry%%:*}
      concurrency=${entry##*:}
      say "$domains domain(s), round $rep/$reps: corvane with $setup at concurrency $concurrency"
      config_extra=$(cpu_config "$setup")
      start_corvane "$SYSTEM_URI"
      watch=(--cpu-of "$corvane_pid" --cpu-of "$daemon")
      for pid in $qemus; do watch+=(--cpu-of "$pid"); done
      out=$("$LOAD" --port "$corvane_port" --requests "$scrapes" --concurrency "$concurrency" --warmup "$warmup" \
        "${watch[@]}" 2>&1) || die "load driver failed: $out"
      cpu=$(grep '^cpu_ms_per_request' <<<"$out")
      qemu=0
      for pid in $qemus; do qemu=$(awk -v a="$qemu" -v b="$(field "$pid" "$cpu")" 'BEGIN { printf "%.3f", a + b }'); done
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$setup" "$domains" "$concurrency" "$(field p50 "$out")" \
        "$(field "$corvane_pid" "$cpu")" "$(field "$daemon" "$cpu")" "$qemu" >>"$work/cpu.tsv"
      stop_corvane
    done
  done
  config_extra=""
}

summarize_cpu() {
  awk -F'\t' "$AWK_MEDIAN"'
    {
      if (!($2 in seen)) { seen[$2] = 1; order[++counts] = $2 }
      k = $1 SUBSEP $2 SUBSEP $3
      p50[k] = p50[k] " " $4; own[k] = own[k] " " $5; daemon[k] = daemon[k] " " $6; qemu[k] = qemu[k] " " $7
    }
    END {
      print "| domains | setup | clients | p50 ms | corvane CPU ms | libvirtd CPU ms | QEMU CPU ms | host CPU ms per scrape |"
      print "|---:|---|---:|---:|---:|---:|---:|---:|"
      n = split("none:1 cgroup:1 none:2 shared:2 cgroup:2 cgroup-shared:2", setups, " ")
      names["none"] = "`stats: []`"; names["cgroup"] = "`stats: []`, `cpu_from: cgroup`"
      names["shared"] = "`stats: []`, `share_rounds: true`"; names["cgroup-shared"] = "`stats: []`, `cpu_from: cgroup`, `share_rounds: true`"
      for (c = 1; c <= counts; c++) {
        d = order[c]
        for (i = 1; i <= n; i++) {
          split(setups[i], parts, ":"); k = parts[1] SUBSEP d SUBSEP parts[2]
          if (!(k in p50)) continue
          host[k] = median(own[k]) + median(daemon[k]) + median(qemu[k])
          printf "| %s | %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f |\n", d, names[parts[1]], parts[2], median(p50[k]), median(own[k]), median(daemon[k]), median(qemu[k]), host[k]
          lq[k] = median(daemon[k]) + median(qemu[k]); lat[k] = median(p50[k])
        }
      }
      print ""
      print "Ratios (goals of the setting in brackets):"
      print ""
      for (c = 1; c <= counts; c++) {
        d = order[c]; a = "none" SUBSEP d SUBSEP 1; b = "cgroup" SUBSEP d SUBSEP 1
        if (a in lq && lq[a] > 0 && lat[a] > 0) printf "- %s domain(s): `cpu_from: cgroup` libvirtd + QEMU CPU %.2f × that of `stats: []` alone (≤ 0.25 at 50), median latency %.2f × (≤ 0.25)\n", d, lq[b] / lq[a], lat[b] / lat[a]
        a = "none" SUBSEP d SUBSEP 2; b = "shared" SUBSEP d SUBSEP 2
        if (a in host && host[a] > 0) printf "- %s domain(s), two clients in step: `share_rounds` host CPU per scrape %.2f × that without it (≤ 0.6)\n", d, host[b] / host[a]
        a = "cgroup" SUBSEP d SUBSEP 2; b = "cgroup-shared" SUBSEP d SUBSEP 2
        if (a in host && host[a] > 0) printf "- %s domain(s), two clients in step, `cpu_from: cgroup`: `share_rounds` host CPU per scrape %.2f × that without it\n", d, host[b] / host[a]
      }
    }' "$work/cpu.tsv"
}

run_cpu() {
  local domains measured="" body=$work/cpu.md
  : >"$work/cpu.tsv"
  machine_notes >"$work/notes.md"
  for domains in $domain_counts; do
    [ "$domains" -gt 0 ] || die "cpu: domain counts above 0 only"
    measure_cpu "$domains"
    measured="${measured:+$measured }$domains"
    {
      echo "## CPU figures from the control groups, and shared rounds"
      echo
      cat "$work/notes.md"
      echo "- $reps round(s) per setup, the setups in turn, each with a corvane of its own. CPU per scrape over the timed scrapes: corvane's own, libvirtd's and the sum over the sandbox domains' QEMU processes; host CPU is their sum. Two clients: the load driver at concurrency 2, both scraping back to back, as a Prometheus pair in step does at worst."
      echo "- No peer exporter was run: no other implementation of this exporter may be fetched or run here, so the comparison with one could not be made. The only figure for it is the one quoted when the settings were proposed, measured elsewhere (TCG domains, libvirt 9.0, 50 domains): libvirtd + QEMU ~64 ms of CPU per scrape, against ~550 ms for the default call and ~135 ms for \`stats: []\` there; it is a reference, not a measurement of this run."
      echo "- Command: bench/run cpu --domains \"$domain_counts\" --reps $reps"
      [ "$measured" = "$domain_counts" ] || echo "- Incomplete: measured for $measured of \"$domain_counts\" domains; the run ended early"
      echo
      summarize_cpu
    } >"$body"
    write_section cpu "$body"
  done
  restore_sandbox
  cat "$body"
}
