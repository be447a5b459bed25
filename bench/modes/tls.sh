# shellcheck shell=bash disable=SC2034,SC2154  # state and options shared with bench/run and bench/lib/common.sh
# bench/run tls: TLS and basic authentication against plain HTTP.

# The p50 and p90 (ms) of one round of scrapes on one kept-alive connection; TLS when "tls" is given.
tls_round() {
  local uri=$1 scrapes=$2 side=$3 out
  if [ "$side" = tls ]; then
    config_extra="web_config_file: $work/web.yml"$'\n'
    start_corvane "$uri"
    out=$("$TLS_DRIVER" --port "$corvane_port" --scrapes "$scrapes" --ca "$work/certs/ca.pem" \
      --cert "$work/certs/client.pem" --key "$work/certs/client-key.pem" --authorization "$tls_authorization") ||
      die "tls_driver failed: $out"
  else
    config_extra=""
    start_corvane "$uri"
    out=$("$TLS_DRIVER" --port "$corvane_port" --scrapes "$scrapes") || die "tls_driver failed: $out"
  fi
  echo "$(field p50_ms "$out") $(field p90_ms "$out")"
}


run_tls() {
  local body=$work/tls.md uri label scrapes rep plain tls p50_plain p50_tls p90_plain p90_tls added out
  command -v htpasswd >/dev/null || die "htpasswd not found: scripts/install-deps"
  mkdir -p "$work/certs"
  "$ROOT/tests/support/make-certificates" "$work/certs" || die "could not make the certificates"
  printf 'tls_server_config:\n  cert_file: %s\n  key_file: %s\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: %s\nbasic_auth_users:\n  prometheus: %s\n' \
    "$work/certs/server.pem" "$work/certs/server-key.pem" "$work/certs/ca.pem" \
    "$(htpasswd -nbBC 10 prometheus scrape-password | head -1 | cut -d: -f2)" >"$work/web.yml"
  tls_authorization="Basic $(printf prometheus:scrape-password | base64)"
  machine_notes >"$work/notes.md"
  {
    echo "## TLS and basic authentication against plain HTTP"
    echo
    cat "$work/notes.md"
    echo "- Command: bench/run tls --reps $reps. Each round: a fresh corvane, one kept-alive connection (\`bench/tls/tls_driver\`), 20 untimed scrapes, then the timed ones; plain and TLS rounds in turn. TLS: 1.3 with P-256 keys, a client certificate checked against the CA (RequireAndVerifyClientCert) and basic authentication with a cost-10 bcrypt hash (cached after the first check)."
    echo
    echo "| target | scrapes per round | plain p50 ms | TLS + auth p50 ms | added to p50 ms | plain p90 ms | TLS + auth p90 ms |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
  } >"$body"
  : >"$work/tls_goals"
  for uri in "$TEST_URI" "$SYSTEM_URI"; do
    if [ "$uri" = "$SYSTEM_URI" ]; then
      # The sandbox stays as it is: other suites may be using its domains.
      virsh -q -c "$SYSTEM_URI" uri >/dev/null 2>&1 || { say "no libvirtd answers: no round with libvirtd"; continue; }
      label="qemu:///system, $(virsh -q -c "$SYSTEM_URI" list --name | grep -c .) running domain(s)"; scrapes=200
    else
      label="test:///default"; scrapes=2000
    fi
    : >"$work/tls_rounds"
    for rep in $(seq 1 "$reps"); do
      say "tls: $label, round $rep of $reps"
      plain=$(tls_round "$uri" "$scrapes" plain)
      tls=$(tls_round "$uri" "$scrapes" tls)
      echo "$plain $tls" >>"$work/tls_rounds"
    done
    p50_plain=$(cut -d' ' -f1 "$work/tls_rounds" | median)
    p90_plain=$(cut -d' ' -f2 "$work/tls_rounds" | median)
    p50_tls=$(cut -d' ' -f3 "$work/tls_rounds" | median)
    p90_tls=$(cut -d' ' -f4 "$work/tls_rounds" | median)
    added=$(awk -v a="$p50_tls" -v b="$p50_plain" 'BEGIN { printf "%.4f", a - b }')
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$label" "$scrapes" "$p50_plain" "$p50_tls" "$added" \
      "$p90_plain" "$p90_tls" >>"$body"
    echo "- $label: $(awk -v a="$added" 'BEGIN { print (a <= 0.05 ? "met" : "missed") }') ($added ms added to the median)" >>"$work/tls_goals"
  done
  config_extra="web_config_file: $work/web.yml"$'\n'
  start_corvane "$TEST_URI"
  out=$("$TLS_DRIVER" --port "$corvane_port" --handshakes 500 --ca "$work/certs/ca.pem" \
    --cert "$work/certs/client.pem" --key "$work/certs/client-key.pem") || die "tls_driver failed: $out"
  stop_corvane
  config_extra=""
  "$AUTH_BENCH" --benchmark_format=csv 2>/dev/null | grep '^"BM_' >"$work/auth.csv" || die "auth_bench failed"
  {
    echo
    echo "Full TLS handshakes (with the client certificate, no session resumption), one after another on new"
    echo "connections: $(field handshakes_per_s "$out") per second."
    echo
    echo "Goal, at most 0.05 ms added to the median of a kept-alive scrape:"
    echo
    cat "$work/tls_goals"
    echo
    echo "One basic-authentication check (\`bench/webconfig/auth_bench\`, Google Benchmark; real time per check):"
    echo
    echo "| check | µs per check | CPU µs per check |"
    echo "|---|---:|---:|"
    awk -F, "$AWK_MICROSECONDS"'{ gsub(/"/, "", $1); printf "| %s | %.2f | %.2f |\n", $1, us($3, $5), us($4, $5) }' \
      "$work/auth.csv"
    echo
    echo "Goal, a cached check (the right password again) at most 5 µs: $(awk -F, "$AWK_MICROSECONDS"'$1 ~ /CachedRightPassword.*threads:1"/ { print (us($3, $5) <= 5 ? "met" : "missed") }' "$work/auth.csv")."
    echo "A wrong password and an unknown user both pay bcrypt at cost 10: compare their two rows."
  } >>"$body"
  cat "$body"
  write_section tls "$body"
}
