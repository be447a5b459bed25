# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run soak: a long run against one domain.

# Resident memory (kB), threads and open descriptors of a process.
snapshot() { echo "$(status_kb "$1" VmRSS) $(status_kb "$1" Threads) $(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l)"; }

libvirtd_clients() {
  local ids id total=0 mine=0
  ids=$(virt-admin -q srv-clients-list libvirtd | awk '$1 ~ /^[0-9]+$/ { print $1 }')
  for id in $ids; do
    total=$((total + 1))
    virt-admin -q client-info libvirtd "$id" 2>/dev/null | grep -q "unix_process_id *: *$1\$" && mine=$((mine + 1))
  done
  echo "$total $mine"
}

run_soak() {
  local chunks=10 chunk out daemon i start end clients trail="" floor_out floor_rss peak body=$work/soak.md
  local rss0 threads0 fds0 rss1 threads1 fds1 clients_total clients_corvane
  [ $((soak_scrapes % chunks)) -eq 0 ] || die "--scrapes must be a multiple of $chunks"
  chunk=$((soak_scrapes / chunks))
  machine_notes >"$work/notes.md"
  set_domains 1
  daemon=$(libvirtd_pid) || die "no libvirtd pid in /run/libvirtd.pid"
  say "floor: its own peak memory at concurrency $soak_concurrency"
  floor_out=$(/usr/bin/time -f 'maxrss_kb=%M' -o "$work/time.txt" \
    "$FLOOR" --uri "$SYSTEM_URI" --scrapes 2000 --concurrency "$soak_concurrency") || die "floor failed: $floor_out"
  floor_rss=$(field maxrss_kb "$(cat "$work/time.txt")")
  start_corvane "$SYSTEM_URI"
  # The first scrapes set up what every later one reuses (allocator arenas, connection threads).
  "$LOAD" --port "$corvane_port" --requests 200 --concurrency "$soak_concurrency" --warmup 0 >/dev/null ||
    die "warm-up scrapes failed"
  start=$(snapshot "$corvane_pid")
  for i in $(seq 1 "$chunks"); do
    say "soak: scrapes $(((i - 1) * chunk + 1))-$((i * chunk)) of $soak_scrapes at concurrency $soak_concurrency"
    out=$("$LOAD" --port "$corvane_port" --requests "$chunk" --concurrency "$soak_concurrency" --warmup 0) ||
      die "load driver failed: $out"
    trail="$trail $(status_kb "$corvane_pid" VmRSS)"
  done
  end=$(snapshot "$corvane_pid")
  clients=$(libvirtd_clients "$corvane_pid")
  peak=$(status_kb "$corvane_pid" VmHWM)
  stop_corvane
  restore_sandbox
  read -r rss0 threads0 fds0 <<<"$start"
  read -r rss1 threads1 fds1 <<<"$end"
  read -r clients_total clients_corvane <<<"$clients"
  {
    echo "## Soak: $soak_scrapes scrapes at concurrency $soak_concurrency, 1 running domain"
    echo
    cat "$work/notes.md"
    echo "- Command: bench/run soak --scrapes $soak_scrapes --concurrency $soak_concurrency"
    echo
    echo "| corvane | after 200 warm-up scrapes | after $soak_scrapes more | change |"
    echo "|---|---:|---:|---:|"
    echo "| resident memory (VmRSS) | $(mb_tenths "$rss0") MB | $(mb_tenths "$rss1") MB | $((rss1 - rss0)) kB |"
    echo "| threads | $threads0 | $threads1 | $((threads1 - threads0)) |"
    echo "| open descriptors | $fds0 | $fds1 | $((fds1 - fds0)) |"
    echo
    echo "- VmRSS after each tenth of the run (kB):$trail"
    echo "- Last tenth: $(grep -o 'latency_ms.*' <<<"$out"), $(field requests_per_s "$out") scrapes/s"
    echo "- Peak resident memory (VmHWM): corvane $(mb_tenths "$peak") MB; the floor at the same concurrency $(mb_tenths "$floor_rss") MB; difference $(mb_tenths $((peak - floor_rss))) MB"
    echo "- libvirtd clients after the run, corvane still up: $clients_total in all, $clients_corvane of corvane's (virt-admin srv-clients-list libvirtd)"
    echo
    echo "Goals:"
    echo
    echo "- Peak RSS at most 4 MB above the floor's: $([ $((peak - floor_rss)) -le 4096 ] && echo met || echo missed)"
    echo "- No growth of memory, threads or descriptors: $([ "$threads1" -le "$threads0" ] && [ "$fds1" -le "$fds0" ] && [ $((rss1 - rss0)) -le 1024 ] && echo met || echo missed) (memory counted as grown above 1 MB)"
    echo "- No libvirt client left: $([ "$clients_corvane" -eq 0 ] && echo met || echo missed)"
  } >"$body"
  cat "$body"
  write_section soak "$body"
}
