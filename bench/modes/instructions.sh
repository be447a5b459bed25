# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run instructions: what the opt-in sources that work beside the scrapes (events, the info families'
# descriptions, guest data) add to corvane's own work, counted in instructions by valgrind's callgrind over
# every thread of the process. A count does not move with the load of a shared machine, where the CPU time
# of two setups a tenth of a millisecond apart cannot be told apart.

# Seconds without a scrape after the scrapes, for the idle rate.
readonly INSTRUCTION_IDLE_SECONDS=20

# The setups, each against `stats: [state, cpu]` alone (off).
readonly INSTRUCTION_SETUPS="off events events+info guest"
instructions_config() {
  printf 'libvirt:\n  stats: [state, cpu]\n'
  case $1 in
    events) printf '  events: true\n' ;;
    events+info) printf '  events: true\n  info: [domain, block, interface, openstack]\n' ;;
    guest) printf '  guest: [filesystem, os, hostname, users, timezone, addresses]\n  guest_interval: 5s\n' ;;
  esac
}

# The instructions of the callgrind dump that `callgrind_control -d` writes next.
dump_instructions() {
  local before
  before=$(find "$work" -name 'callgrind.*.out.*' | wc -l)
  callgrind_control -d "$1" >/dev/null
  for _ in $(seq 1 100); do
    [ "$(find "$work" -name 'callgrind.*.out.*' | wc -l)" -gt "$before" ] && break
    sleep 0.1
  done
  awk '/^summary:/ { print $2 }' "$(find "$work" -name 'callgrind.*.out.*' | sort -t. -k4 -n | tail -1)"
}

# One row of instructions.tsv per corvane: setup, domains, instructions per scrape (every thread, less the
# idle rate over the scrapes' time), instructions a second with no scrape.
measure_instructions() {
  local domains=$1 scrapes=$2 idle_seconds=$INSTRUCTION_IDLE_SECONDS rep setup i start seconds busy idle per_scrape per_second
  set_domains "$domains"
  for rep in $(seq 1 "$reps"); do
    for setup in $INSTRUCTION_SETUPS; do
      say "$domains domain(s), round $rep/$reps: corvane with $setup under callgrind ($scrapes scrapes)"
      config_extra=$(instructions_config "$setup")
      corvane_prefix="valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.%p.out"
      start_corvane "$SYSTEM_URI"
      # Start-up, the first reads of descriptions and guests, the first scrapes' allocations: not counted.
      for i in $(seq 1 10); do curl -s -o /dev/null "http://127.0.0.1:$corvane_port/metrics"; done
      sleep 6
      callgrind_control -z "$corvane_pid" >/dev/null
      start=$(date +%s.%N)
      for i in $(seq 1 "$scrapes"); do
        curl -s -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$corvane_port/metrics" | grep -qx 200 ||
          die "a scrape did not answer 200"
      done
      seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
      busy=$(dump_instructions "$corvane_pid")
      callgrind_control -z "$corvane_pid" >/dev/null
      sleep "$idle_seconds"
      idle=$(dump_instructions "$corvane_pid")
      per_second=$(awk -v i="$idle" -v s="$idle_seconds" 'BEGIN { printf "%.0f", i / s }')
      per_scrape=$(awk -v b="$busy" -v r="$per_second" -v s="$seconds" -v n="$scrapes" \
        'BEGIN { printf "%.0f", (b - r * s) / n }')
      printf '%s\t%s\t%s\t%s\n' "$setup" "$domains" "$per_scrape" "$per_second" >>"$work/instructions.tsv"
      stop_corvane
      corvane_prefix=""
    done
  done
  config_extra=""
}

run_instructions() {
  local domains body=$work/instructions.md
  command -v callgrind_control >/dev/null || die "valgrind not found: scripts/install-deps"
  machine_notes >"$work/notes.md"
  for domains in $domain_counts; do measure_instructions "$domains" "$instruction_scrapes"; done
  restore_sandbox
  {
    echo "## Instructions: what events, info and guest data add to corvane's own work"
    echo
    cat "$work/notes.md"
    echo "- \`stats: [state, cpu]\` alone (off), with \`events: true\`, with events and every info family, and with every guest part (\`guest_interval: 5s\`), each corvane under \`valgrind --tool=callgrind\`, $reps round(s) in turn. After 10 scrapes and 6 s, the counts are zeroed; $instruction_scrapes scrapes one after another, then $INSTRUCTION_IDLE_SECONDS s without any. Per scrape: every thread's instructions over the scrapes less the idle rate over their time. The guests read are those whose agent answers (the sandbox's Linux guest, when it runs)."
    echo "- Command: bench/run instructions --domains \"$domain_counts\" --reps $reps --scrapes $instruction_scrapes"
    echo
    echo "| domains | setup | instructions per scrape | added per scrape | instructions a second, no scrape |"
    echo "|---:|---|---:|---:|---:|"
    awk -F'\t' "$AWK_MEDIAN"'
      { if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }; d[$1] = $2
        scrape[$1] = scrape[$1] " " $3; idle[$1] = idle[$1] " " $4 }
      END {
        off = median(scrape["off"])
        for (i = 1; i <= n; i++) {
          s = order[i]; m = median(scrape[s])
          printf "| %s | %s | %.0f | %+.0f | %.0f |\n", d[s], s, m, m - off, median(idle[s])
        }
      }' "$work/instructions.tsv"
  } >"$body"
  cat "$body"
  write_section instructions "$body"
}
