# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run select: what a scrape that selects part of a target (collect[]) costs the host, against a
# configuration that holds only that part, and what two Prometheus jobs at different intervals save.

readonly EVERY_GROUP='libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n'
# setup:configuration:path. The configuration is printf's format.
readonly SELECT_SETUPS="every:$EVERY_GROUP:/metrics
cpu-config:libvirt:\n  stats: [cpu]\n:/metrics
collect-cpu:$EVERY_GROUP:/metrics?collect[]=cpu
collect-cpu-state:$EVERY_GROUP:/metrics?collect[]=cpu&collect[]=state
collect-block-interface:$EVERY_GROUP:/metrics?collect[]=block&collect[]=interface"

# One row of select.tsv: setup, domains, p50 ms, corvane, libvirtd and QEMU CPU ms per scrape.
measure_select() {
  local domains=$1 scrapes warmup rep line setup path out cpu daemon qemus pid qemu watch
  set_domains "$domains"
  daemon=$(libvirtd_pid) || die "no libvirtd pid in /run/libvirtd.pid"
  qemus=$(qemu_pids)
  scrapes=$(scrapes_for "$domains")
  warmup=$(warmup_for "$domains")
  for rep in $(seq 1 "$reps"); do
    while IFS= read -r line; do
      setup=${line%%:*}
      path=${line##*:}
      line=${line#*:}
      # shellcheck disable=SC2059  # the configuration is a format of its own
      config_extra=$(printf "${line%:*}")
      say "$domains domain(s), round $rep/$reps: corvane with $setup"
      start_corvane "$SYSTEM_URI"
      watch=(--cpu-of "$corvane_pid" --cpu-of "$daemon")
      for pid in $qemus; do watch+=(--cpu-of "$pid"); done
      out=$("$LOAD" --port "$corvane_port" --path "$path" --requests "$scrapes" --concurrency 1 \
        --warmup "$warmup" "${watch[@]}" 2>&1) || die "load driver failed: $out"
      cpu=$(grep '^cpu_ms_per_request' <<<"$out")
      qemu=0
      for pid in $qemus; do qemu=$(awk -v a="$qemu" -v b="$(field "$pid" "$cpu")" 'BEGIN { printf "%.3f", a + b }'); done
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$setup" "$domains" "$(field p50 "$out")" "$(field "$corvane_pid" "$cpu")" \
        "$(field "$daemon" "$cpu")" "$qemu" >>"$work/select.tsv"
      stop_corvane
    done <<<"$SELECT_SETUPS"
  done
  config_extra=""
}

summarize_select() {
  awk -F'\t' "$AWK_MEDIAN"'
    {
      if (!($2 in seen)) { seen[$2] = 1; order[++counts] = $2 }
      k = $1 SUBSEP $2
      p50[k] = p50[k] " " $3; own[k] = own[k] " " $4; daemon[k] = daemon[k] " " $5; qemu[k] = qemu[k] " " $6
    }
    END {
      print "| domains | setup | p50 ms | corvane CPU ms | libvirtd CPU ms | QEMU CPU ms | host CPU ms per scrape |"
      print "|---:|---|---:|---:|---:|---:|---:|"
      n = split("every cpu-config collect-cpu collect-cpu-state collect-block-interface", setups, " ")
      names["every"] = "every group, `/metrics`"; names["cpu-config"] = "`stats: [cpu]`, `/metrics`"
      names["collect-cpu"] = "every group, `?collect[]=cpu`"
      names["collect-cpu-state"] = "every group, `?collect[]=cpu&collect[]=state`"
      names["collect-block-interface"] = "every group, `?collect[]=block&collect[]=interface`"
      for (c = 1; c <= counts; c++) {
        d = order[c]
        for (i = 1; i <= n; i++) {
          k = setups[i] SUBSEP d
          if (!(k in p50)) continue
          host[k] = median(own[k]) + median(daemon[k]) + median(qemu[k])
          printf "| %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f |\n", d, names[setups[i]], median(p50[k]), median(own[k]), median(daemon[k]), median(qemu[k]), host[k]
        }
      }
      print ""
      print "Ratios (goal in brackets):"
      print ""
      for (c = 1; c <= counts; c++) {
        d = order[c]
        a = "cpu-config" SUBSEP d; b = "collect-cpu" SUBSEP d; e = "every" SUBSEP d
        if (host[a] > 0) printf "- %s domain(s): `?collect[]=cpu` on every group costs the host %.2f × `stats: [cpu]` (≤ 1.1)\n", d, host[b] / host[a]
        s = "collect-cpu-state" SUBSEP d; t = "collect-block-interface" SUBSEP d
        if (host[e] > 0) printf "- %s domain(s): two jobs (cpu and state every 15 s, block and interface every 60 s) cost the host %.1f ms a minute against %.1f ms for every group every 15 s: %.2f ×\n", d, 4 * host[s] + host[t], 4 * host[e], (4 * host[s] + host[t]) / (4 * host[e])
      }
    }' "$work/select.tsv"
}

run_select() {
  local domains measured="" body=$work/select.md
  : >"$work/select.tsv"
  machine_notes >"$work/notes.md"
  for domains in $domain_counts; do
    [ "$domains" -gt 0 ] || die "select: domain counts above 0 only"
    measure_select "$domains"
    measured="${measured:+$measured }$domains"
    {
      echo "## Selecting part of a target: collect[]"
      echo
      cat "$work/notes.md"
      echo "- $reps round(s) per setup, the setups in turn, each with a corvane of its own, at concurrency 1. CPU per scrape over the timed scrapes: corvane's own, libvirtd's and the sum over the sandbox domains' QEMU processes; host CPU is their sum."
      echo "- Command: bench/run select --domains \"$domain_counts\" --reps $reps"
      [ "$measured" = "$domain_counts" ] || echo "- Incomplete: measured for $measured of \"$domain_counts\" domains; the run ended early"
      echo
      summarize_select
    } >"$body"
    write_section select "$body"
  done
  restore_sandbox
  cat "$body"
}
