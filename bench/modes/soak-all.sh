# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run soak-all: every feature on for a long run, with domain churn, libvirtd restarts and floods.

# The long form of tests/soak/soak_test.cpp: the test sets up everything and checks what it checks in CI;
# this brings up the sandbox's guest for it and writes the figures it prints into RESULTS.md.
run_soak-all() {
  local body=$work/soak-all.md out status=0 line guest_before
  virsh -q -c "$SYSTEM_URI" uri >/dev/null 2>&1 || die "no libvirtd answers on $SYSTEM_URI: scripts/sandbox-hypervisor up 3"
  for tool in promtool prometheus virt-admin curl; do command -v "$tool" >/dev/null || die "$tool not found: scripts/install-deps"; done
  machine_notes >"$work/notes.md"
  set_domains 3
  guest_before=$(virsh -q -c "$SYSTEM_URI" domstate corvane-sbx-guest 2>/dev/null || true)
  say "soak-all: starting the sandbox's guest"
  "$SANDBOX" guest >/dev/null || die "the sandbox's guest did not start"
  say "soak-all: $soak_all_seconds s, libvirtd restarted every $soak_all_restart_every s, a flood every $soak_all_flood_every s"
  out=$(CORVANE_SOAK_SECONDS=$soak_all_seconds CORVANE_SOAK_RESTART_EVERY=$soak_all_restart_every \
    CORVANE_SOAK_FLOOD_EVERY=$soak_all_flood_every "$SOAK_TESTS" 2>&1) || status=$?
  [ "$guest_before" = running ] || "$SANDBOX" guest-down >/dev/null || say "could not remove the guest: scripts/sandbox-hypervisor guest-down"
  echo "$out" >"$work/soak-all.log"
  line=$(grep '^soak: ' <<<"$out") || { tail -40 <<<"$out" >&2; die "the soak test printed no figures"; }
  {
    echo "## Every feature on: domain churn, libvirtd restarts, floods"
    echo
    cat "$work/notes.md"
    echo "- Command: bench/run soak-all --seconds $soak_all_seconds --restart-every $soak_all_restart_every --flood-every $soak_all_flood_every (the test \`Soak\` of tests/soak, long form; CI runs it for 90 s with one restart)."
    echo "- corvane with every statistics group and \`nowait\`, every info family and a metadata label, events, jobs, storage pools, self metrics, \`share_rounds\`, \`cpu_from: cgroup\`, guest data every 5 s, TLS with basic authentication, open files limited to 512; 3 sandbox domains and the sandbox's Linux guest; domains defined, started, destroyed and undefined at 1 a second (2 under way); libvirtd stopped with SIGTERM and started again; floods of 512 idle and half-sent connections held 1 s; two clients scraping in step every 2 s with a 5 s time-out (curl, a new TLS connection each); a real Prometheus every 2 s with a 2 s time-out."
    echo
    echo "| figure | value |"
    echo "|---|---:|"
    echo "| run (s), warm-up (s) | $(printf '%.0f' "$(field seconds "$line")"), $(field warm_up_s "$line") |"
    echo "| libvirtd restarts, floods (connections) | $(field restarts "$line"), $(field floods "$line") ($(field flood_connections "$line")) |"
    echo "| scrapes of the two clients: whole, bounded (libvirtd down), faulty | $(field whole "$line"), $(field bounded "$line"), $(field faults "$line") |"
    echo "| whole scrape latency p50 / p99 / max (ms) | $(printf '%.0f / %.0f / %.0f' "$(field p50_ms "$line")" "$(field p99_ms "$line")" "$(field max_ms "$line")") |"
    echo "| slowest bounded answer (ms) | $(printf '%.0f' "$(field bounded_max_ms "$line")") |"
    echo "| Prometheus: scrapes, least \`up\` | $(field prometheus_scrapes "$line"), $(field prometheus_up_min "$line") |"
    echo "| quiet samples after the warm-up | $(field quiet_samples "$line") |"
    echo "| descriptors: first, last, slope per minute | $(field descriptors_first "$line"), $(field descriptors_last "$line"), $(printf '%+.3f' "$(field descriptors_per_min "$line")") |"
    echo "| threads: first, last, slope per minute | $(field threads_first "$line"), $(field threads_last "$line"), $(printf '%+.3f' "$(field threads_per_min "$line")") |"
    echo "| libvirtd clients of corvane: first, last, slope per minute | $(field libvirtd_clients_first "$line"), $(field libvirtd_clients_last "$line"), $(printf '%+.3f' "$(field libvirtd_clients_per_min "$line")") |"
    echo "| resident memory (KiB): first, last, slope per minute | $(field resident_kib_first "$line"), $(field resident_kib_last "$line"), $(printf '%+.1f' "$(field resident_kib_per_min "$line")") |"
    echo "| churn cycles, failed (during restarts) | $(field churn_cycles "$line"), $(field churn_failed "$line") |"
    echo "| guest | $(field guest "$line") |"
    echo "| error lines not documented for what the test did | $(field unexpected_errors "$line") |"
    echo
    echo "Footprint every 5 minutes (the first reading of each; the least of five readings 100 ms apart, between the clients' scrapes):"
    echo
    echo "| s | descriptors | threads | resident KiB | libvirtd clients |"
    echo "|---:|---:|---:|---:|---:|"
    grep '^soak-sample: ' <<<"$out" | awk '{
        for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        slot = int(v["at"] / 300)
        if (slot != last) { last = slot; printf "| %.0f | %s | %s | %s | %s |\n", v["at"], v["descriptors"], v["threads"], v["resident_kib"], (v["libvirtd_clients"] < 0 ? "" : v["libvirtd_clients"]) }
      }' last=-1
    echo
    echo "Error lines seen, each documented in README for what the test did:"
    echo
    grep '^soak-error: ' <<<"$out" | sed -E 's/^soak-error: count=([0-9]+) starts=(.*)\| cause=(.*)$/- \1 × `\2...`: \3/' || echo "- none"
    echo
    echo "Goals (checked by the test itself; slopes by least squares over the samples at rest, outside 5 s after a flood and 20 s after a restart): every scrape a 200 within its time-out that promtool accepts, answers without the hypervisor's samples only around a restart or a statistics call failed by a churned domain, no counter going back, Prometheus's \`up\` 1 throughout, descriptors, threads and libvirtd clients at most +0.25 a minute, resident memory at most +256 KiB a minute (the long form's bounds), no undocumented error line, a clean exit:"
    echo
    grep -E '^\[ +(OK|FAILED) +\] Soak\.[^ ]+ \(' <<<"$out" | sed -E 's/^\[ +OK +\] /- met: /; s/^\[ +FAILED +\] /- missed: /'
  } >"$body"
  cat "$body"
  write_section soak-all "$body"
  [ "$status" -eq 0 ] || { grep -A12 'Failure' "$work/soak-all.log" | head -60 >&2; die "the soak test failed"; }
}
