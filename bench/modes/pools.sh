# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run pools: what storage_pools adds to a scrape.

# Ten transient directory pools of the bench's own beside the sandbox's domains as they are: corvane with
# `stats: []`, without and with `storage_pools: true`, in turn, at concurrency 1. One row of pools.tsv:
# setup, p50 ms, own CPU ms per scrape, pool samples per scrape.
readonly POOL_COUNT=10
pool_names=""
remove_pools() {
  local pool
  for pool in $pool_names; do virsh -q -c "$SYSTEM_URI" pool-destroy "$pool" >/dev/null 2>&1 || true; done
  pool_names=""
}

run_pools() {
  local body=$work/pools.md i pool scrapes=200 warmup=5 rep setup out cpu samples
  [ "$(id -u)" -eq 0 ] || die "pools: needs root (the sandbox hypervisor)"
  : >"$work/pools.tsv"
  machine_notes >"$work/notes.md"
  trap 'remove_pools; cleanup' EXIT
  for i in $(seq 1 "$POOL_COUNT"); do
    pool=corvane-bench-pool-$i
    mkdir -p "$work/$pool"
    virsh -q -c "$SYSTEM_URI" pool-create-as "$pool" dir --target "$work/$pool" >/dev/null || die "cannot create $pool"
    pool_names="$pool_names $pool"
  done
  for rep in $(seq 1 "$reps"); do
    for setup in without with; do
      say "storage pools, round $rep/$reps: corvane $setup storage_pools ($scrapes scrapes)"
      config_extra=$(printf 'libvirt:\n  stats: []\n  storage_pools: %s\n' "$([ $setup = with ] && echo true || echo false)")
      start_corvane "$SYSTEM_URI"
      samples=$(curl -s "http://127.0.0.1:$corvane_port/metrics" | grep -c '^libvirt_storage_pool_state{' || true)
      out=$("$LOAD" --port "$corvane_port" --requests "$scrapes" --concurrency 1 --warmup "$warmup" \
        --cpu-of "$corvane_pid" 2>&1) || die "load driver failed: $out"
      cpu=$(grep '^cpu_ms_per_request' <<<"$out")
      printf '%s\t%s\t%s\t%s\n' "$setup" "$(field p50 "$out")" "$(field "$corvane_pid" "$cpu")" "$samples" \
        >>"$work/pools.tsv"
      stop_corvane
    done
  done
  config_extra=""
  remove_pools
  {
    echo "## Storage pools: what storage_pools adds to a scrape"
    echo
    cat "$work/notes.md"
    echo "- $POOL_COUNT transient directory pools of the bench's own, the sandbox's $(sandbox_count) domain(s) as they were; \`stats: []\`, concurrency 1, $scrapes scrapes per round, $reps round(s) per setup in turn, each with a corvane of its own."
    echo "- Command: bench/run pools --reps $reps"
    echo
    awk -F'\t' -v pools="$POOL_COUNT" "$AWK_MEDIAN"'
      { p50[$1] = p50[$1] " " $2; cpu[$1] = cpu[$1] " " $3; samples[$1] = $4 }
      END {
        print "| setup | pools in the scrape | p50 ms | own CPU ms per scrape |"
        print "|---|---:|---:|---:|"
        for (s = 1; s <= 2; s++) {
          name = s == 1 ? "without" : "with"
          printf "| %s storage_pools | %s | %.3f | %.3f |\n", name, samples[name], median(p50[name]), median(cpu[name])
        }
        added = median(p50["with"]) - median(p50["without"])
        print ""
        print "Goals:"
        print ""
        printf "- storage_pools adds at most 1 ms to the median scrape latency with %s pools: %s (%+.3f ms)\n", pools, added <= 1 ? "met" : "missed", added
      }' "$work/pools.tsv"
  } >"$body"
  cat "$body"
  write_section storage_pools "$body"
}
