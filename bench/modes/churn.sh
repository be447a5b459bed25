# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run churn: the long form of the domain-churn fault test.

# The long form of tests/faults/domain_churn_test.cpp, one configuration after the other: the test makes
# and removes its own domains and checks what it checks in CI; this adds the figures it prints.
run_churn() {
  local body=$work/churn.md out status=0 line
  virsh -q -c "$SYSTEM_URI" uri >/dev/null 2>&1 || die "no libvirtd answers on $SYSTEM_URI: scripts/sandbox-hypervisor up 3"
  command -v promtool >/dev/null || die "promtool not found: scripts/install-deps"
  machine_notes >"$work/notes.md"
  say "churn: $churn_seconds s per configuration, $churn_rate cycles/s asked, at most $churn_in_flight under way"
  out=$(CORVANE_CHURN_SECONDS=$churn_seconds CORVANE_CHURN_RATE=$churn_rate CORVANE_CHURN_IN_FLIGHT=$churn_in_flight \
    "$FAULTS_TESTS" --gtest_filter='*/DomainsComeAndGo.*' 2>&1) || status=$?
  echo "$out" >"$work/churn.log"
  grep -q '^churn: ' <<<"$out" || { tail -40 <<<"$out" >&2; die "the churn test printed no figures"; }
  {
    echo "## Domain churn under scrapes"
    echo
    cat "$work/notes.md"
    echo "- Command: bench/run churn --seconds $churn_seconds --rate $churn_rate --in-flight $churn_in_flight (the fault test \`DomainsComeAndGo\` of tests/faults, long form). Four clients scrape all along, two plain, two with Prometheus's time-out header (10 s); every answer is checked by promtool. A cycle defines, starts, destroys and undefines one sandbox domain."
    echo
    echo "| configuration | s | cycles | cycles/s (asked $churn_rate) | answers | with domain samples | status only | faulty answers | RSS after warm-up MB | RSS at the end MB | change kB | RSS once idle MB | error lines | failed statistics calls | scrapes given up |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    grep '^churn: ' <<<"$out" | while read -r line; do
      printf '| %s | %.0f | %s | %.2f | %s | %s | %s | %s | %.1f | %.1f | %+d | %.1f | %s | %s | %s |\n' \
        "$(field configuration "$line")" "$(field seconds "$line")" "$(field cycles "$line")" \
        "$(field cycles_per_s "$line")" "$(field answers "$line")" "$(field with_samples "$line")" \
        "$(field without_samples "$line")" "$(field faults "$line")" \
        "$(mb_of_kb "$(field rss_warm_kib "$line")")" \
        "$(mb_of_kb "$(field rss_end_kib "$line")")" \
        $(($(field rss_end_kib "$line") - $(field rss_warm_kib "$line"))) \
        "$(mb_of_kb "$(field rss_settled_kib "$line")")" \
        "$(field error_lines "$line")" "$(field stats_failures "$line")" "$(field gave_up "$line")"
    done
    echo
    echo "Goals (checked by the test itself): no crash, every answer a 200 that promtool accepts, descriptors, threads and libvirtd connections back to where they were, resident memory at the end within 1 MiB of the reading after the first minute:"
    echo
    grep -E '^\[ +(OK|FAILED) +\] [^ ]*DomainsComeAndGo\.[^ ]+ \(' <<<"$out" | sed -E 's/^\[ +OK +\] /- met: /; s/^\[ +FAILED +\] /- missed: /'
  } >"$body"
  cat "$body"
  write_section churn "$body"
  [ "$status" -eq 0 ] || { grep -A12 'Failure' "$work/churn.log" | head -60 >&2; die "the churn test failed"; }
}
