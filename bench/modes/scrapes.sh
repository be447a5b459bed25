# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run scrapes: corvane against the floor, round for round.

# One row of rounds.tsv: side, domains asked, concurrency, p50 ms, p99 ms, scrapes/s, own CPU ms per
# scrape, libvirtd CPU ms per scrape ("-" without a daemon), peak RSS kB, samples per scrape.
floor_round() {
  local domains=$1 concurrency=$2 scrapes=$3 warmup=$4 uri=$5 daemon=$6 before=0 after=0 out libvirtd=-
  [ -z "$daemon" ] || before=$(daemon_cpu_ns "$daemon")
  out=$(/usr/bin/time -f 'maxrss_kb=%M' -o "$work/time.txt" \
    "$FLOOR" --uri "$uri" --scrapes "$scrapes" --concurrency "$concurrency" --warmup "$warmup") ||
    die "floor failed: $out"
  if [ -n "$daemon" ]; then
    after=$(daemon_cpu_ns "$daemon")
    libvirtd=$(per_scrape_ms "$before" "$after" $((scrapes + warmup)))
  fi
  printf 'floor\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$domains" "$concurrency" "$(field p50 "$out")" \
    "$(field p99 "$out")" "$(field scrapes_per_s "$out")" "$(field cpu_ms_per_scrape "$out")" "$libvirtd" \
    "$(field maxrss_kb "$(cat "$work/time.txt")")" "$(field domains "$out")" >>"$work/rounds.tsv"
}

# corvane's and libvirtd's CPU come from the load driver, over the timed scrapes only: after the warm-up
# and after every connection has been opened and served once, as the floor's own figure leaves out its
# warm-up.
corvane_round() {
  local domains=$1 concurrency=$2 scrapes=$3 warmup=$4 daemon=$5 out cpu libvirtd=- watch=(--cpu-of "$corvane_pid")
  [ -z "$daemon" ] || watch+=(--cpu-of "$daemon")
  out=$("$LOAD" --port "$corvane_port" --requests "$scrapes" --concurrency "$concurrency" --warmup "$warmup" \
    "${watch[@]}" 2>&1) || die "load driver failed (a restarted libvirtd voids the round): $out"
  cpu=$(grep '^cpu_ms_per_request' <<<"$out")
  [ -z "$daemon" ] || libvirtd=$(field "$daemon" "$cpu")
  printf 'corvane\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t-\n' "$domains" "$concurrency" "$(field p50 "$out")" \
    "$(field p99 "$out")" "$(field requests_per_s "$out")" "$(field "$corvane_pid" "$cpu")" "$libvirtd" \
    "$(status_kb "$corvane_pid" VmHWM)" >>"$work/rounds.tsv"
}

# Floor and corvane take turns, so that drift of the machine's load falls on both alike.
measure_domains() {
  local domains=$1 uri=$SYSTEM_URI daemon="" concurrency rep scrapes warmup
  if [ "$domains" -eq 0 ]; then
    uri=$TEST_URI
  else
    set_domains "$domains"
    daemon=$(libvirtd_pid) || die "no libvirtd pid in /run/libvirtd.pid"
  fi
  scrapes=$(scrapes_for "$domains")
  warmup=$(warmup_for "$domains")
  start_corvane "$uri"
  for concurrency in $concurrencies; do
    for rep in $(seq 1 "$reps"); do
      say "$domains domain(s), concurrency $concurrency, round $rep/$reps: floor, then corvane ($scrapes scrapes each)"
      floor_round "$domains" "$concurrency" "$scrapes" "$warmup" "$uri" "$daemon"
      corvane_round "$domains" "$concurrency" "$scrapes" "$warmup" "$daemon"
    done
  done
  stop_corvane
}

# The two tables and the goals, from rounds.tsv: the median of the rounds for each figure.
summarize_rounds() {
  awk -F'\t' "$AWK_MEDIAN"'
    function add(side, key, col, value) { vals[side, key, col] = vals[side, key, col] " " value }
    function get(side, key, col) { return vals[side, key, col] == "" || vals[side, key, col] ~ /-/ ? "" : median(vals[side, key, col]) }
    function ratio(a, b) { return (a == "" || b == "" || b + 0 == 0) ? "-" : sprintf("%.2f", a / b) }
    function num(v, fmt) { return v == "" ? "-" : sprintf(fmt, v) }
    function group(domains, concurrency) { return domains > 0 ? names[1] : concurrency == 1 ? names[2] : names[3] }
    function where(key, dc) { return actual[key] " domains, concurrency " dc[2] }
    function verdict(ok, name) { return name == names[3] ? "not comparable" : ok ? "met" : "missed" }
    BEGIN { names[1] = "with libvirtd"; names[2] = "test:///default at concurrency 1"; names[3] = "test:///default above concurrency 1" }
    {
      key = $2 SUBSEP $3
      if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
      add($1, key, "p50", $4); add($1, key, "p99", $5); add($1, key, "sps", $6); add($1, key, "cpu", $7)
      add($1, key, "lv", $8); add($1, key, "rss", $9)
      if ($1 == "floor") actual[key] = $10
      if ($1 == "floor" && $9 > peak_floor[$2]) peak_floor[$2] = $9
      if ($1 == "corvane" && $9 > peak_corvane[$2]) peak_corvane[$2] = $9
    }
    END {
      print "Latency and throughput (median of the rounds; × is corvane / floor):"
      print ""
      print "| domains | concurrency | p50 ms floor | p50 ms corvane | × | p99 ms floor | p99 ms corvane | × | scrapes/s floor | scrapes/s corvane | × |"
      print "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
      for (k = 1; k <= keys; k++) {
        key = order[k]; split(key, dc, SUBSEP)
        fp = get("floor", key, "p50"); cp = get("corvane", key, "p50")
        f9 = get("floor", key, "p99"); c9 = get("corvane", key, "p99")
        fs = get("floor", key, "sps"); cs = get("corvane", key, "sps")
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", actual[key], dc[2], num(fp, "%.3f"), num(cp, "%.3f"), ratio(cp, fp), num(f9, "%.3f"), num(c9, "%.3f"), ratio(c9, f9), num(fs, "%.1f"), num(cs, "%.1f"), ratio(cs, fs)
        if (fp != "" && cp != "") {
          g = group(dc[1], dc[2]); seen_group[g] = 1
          if (!(g in ratio_of) || cp / fp > ratio_of[g]) { ratio_of[g] = cp / fp; ratio_at[g] = where(key, dc) }
          if (!(g in added_of) || cp - fp > added_of[g]) added_of[g] = cp - fp
        }
      }
      print ""
      print "CPU per scrape and memory (median of the rounds; Δ is corvane minus floor; peak RSS over all rounds of that domain count):"
      print ""
      print "| domains | concurrency | CPU ms floor | CPU ms corvane | Δ ms | × | libvirtd CPU ms, floor rounds | libvirtd CPU ms, corvane rounds | peak RSS MB floor | peak RSS MB corvane |"
      print "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
      for (k = 1; k <= keys; k++) {
        key = order[k]; split(key, dc, SUBSEP)
        fc = get("floor", key, "cpu"); cc = get("corvane", key, "cpu")
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %.1f | %.1f |\n", actual[key], dc[2], num(fc, "%.3f"), num(cc, "%.3f"), (fc == "" || cc == "") ? "-" : sprintf("%+.3f", cc - fc), ratio(cc, fc), num(get("floor", key, "lv"), "%.3f"), num(get("corvane", key, "lv"), "%.3f"), peak_floor[dc[1]] / 1024, peak_corvane[dc[1]] / 1024
        g = group(dc[1], dc[2])
        if (fc != "" && cc != "" && (!(g in cpu_of) || cc - fc > cpu_of[g])) { cpu_of[g] = cc - fc; cpu_at[g] = where(key, dc) }
      }
      print ""
      print "Goals, in three groups: with libvirtd (1 domain and more); test:///default at concurrency 1; test:///default"
      print "above concurrency 1, where libvirt'\''s test driver shares one in-process state among the open connections, so"
      print "that the figures tell how often scrapes overlap rather than what they cost (bench/README.md):"
      print ""
      line = ""
      for (i = 1; i <= 3; i++) if (names[i] in seen_group) line = line sprintf("%s%s: %s (worst %.3f ×, %s)", line == "" ? "" : "; ", names[i], verdict(ratio_of[names[i]] <= 1.05, names[i]), ratio_of[names[i]], ratio_at[names[i]])
      print "- Median latency within 5 % of the floor at every point: " line
      line = ""
      for (i = 1; i <= 3; i++) if (names[i] in seen_group) line = line sprintf("%s%s: %s (largest %+.3f ms, %s)", line == "" ? "" : "; ", names[i], verdict(cpu_of[names[i]] <= 0.15, names[i]), cpu_of[names[i]], cpu_at[names[i]])
      print "- CPU per scrape at most 0.15 ms above the floor'\''s: " line
      line = ""
      for (i = 2; i <= 3; i++) if (names[i] in seen_group) line = line sprintf("%s%s: %s (largest %+.3f ms)", line == "" ? "" : "; ", names[i], verdict(added_of[names[i]] <= 0.2, names[i]), added_of[names[i]])
      if (line != "") print "- At most 0.2 ms added at the median over the floor: " line
    }' "$work/rounds.tsv"
}

scrapes_section() {
  local measured=$1
  echo "## Scrapes: corvane against the floor"
  echo
  cat "$work/notes.md"
  echo "- Rounds: $reps per point, floor and corvane in turn; scrapes per round: $(for d in $domain_counts; do printf '%s domains %s, ' "$d" "$(scrapes_for "$d")"; done | sed 's/, $//'). With few scrapes per round the p99 is close to the maximum."
  echo "- Command: bench/run scrapes --domains \"$domain_counts\" --concurrency \"$concurrencies\" --reps $reps"
  [ "$measured" = "$domain_counts" ] || echo "- Incomplete: measured for ${measured:-no} domain count(s) of \"$domain_counts\"; the run ended early"
  echo
  summarize_rounds
  echo
  echo "<details><summary>Every round (side, domains asked, concurrency, p50 ms, p99 ms, scrapes/s, own CPU ms per scrape, libvirtd CPU ms per scrape, peak RSS kB)</summary>"
  echo
  echo "| side | domains | concurrency | p50 | p99 | scrapes/s | CPU | libvirtd CPU | RSS kB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  cut -f1-9 "$work/rounds.tsv" | sed 's/\t/ | /g; s/^/| /; s/$/ |/'
  echo
  echo "</details>"
}

# Writes the section after every domain count, so that a run cut short (a libvirtd restarted by someone
# else, say) still leaves what it measured, marked as incomplete.
run_scrapes() {
  local domains measured="" body=$work/scrapes.md
  : >"$work/rounds.tsv"
  machine_notes >"$work/notes.md"
  for domains in $domain_counts; do
    measure_domains "$domains"
    measured="${measured:+$measured }$domains"
    scrapes_section "$measured" >"$body"
    write_section scrapes "$body"
  done
  restore_sandbox
  cat "$body"
}
