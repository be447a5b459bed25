# shellcheck shell=bash disable=SC2034  # what it defines is used by bench/run and bench/modes/
# What every benchmark of bench/run shares: paths, messages, the median, unit conversions, the build,
# corvane and the sandbox domains, machine notes and the sections of RESULTS.md. Sourced by bench/run.

readonly ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly BUILD=${CORVANE_BENCH_BUILD:-$ROOT/build/bench}
readonly RESULTS=$ROOT/bench/RESULTS.md
readonly SANDBOX=$ROOT/scripts/sandbox-hypervisor
readonly SYSTEM_URI=qemu:///system
readonly TEST_URI=test:///default
readonly CORVANE=$BUILD/src/corvane
readonly FLOOR=$BUILD/bench/floor/floor
readonly LOAD=$BUILD/bench/load/load_driver
readonly PROC_CPU=$BUILD/bench/load/proc_cpu
readonly CONNECTIONS=$BUILD/bench/load/connections_driver
readonly TLS_DRIVER=$BUILD/bench/tls/tls_driver
readonly AUTH_BENCH=$BUILD/bench/webconfig/auth_bench
readonly FAULTS_TESTS=$BUILD/tests/faults/faults_tests
readonly SOAK_TESTS=$BUILD/tests/soak/soak_tests
readonly SELF_BENCH=$BUILD/bench/selfmetrics/self_metrics_bench

# The one median of every table: of a space-separated list of numbers, the middle one, or the mean of the
# middle two when the count is even. Awk programs take it as their first lines.
readonly AWK_MEDIAN='
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] + 0 > t + 0; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }'

readonly SCRIPT_NAME=bench/run SAY_FD=2
# shellcheck source=scripts/lib/messages.sh
source "$ROOT/scripts/lib/messages.sh"

# The median of the numbers on standard input, one a line.
median() { awk "$AWK_MEDIAN"'{ list = list " " $1 } END { print median(list) }'; }

# ------------------------------------------------------------------------------------------------ units

# Microseconds of a Google Benchmark time and its time unit (ns, us or ms), for awk programs.
readonly AWK_MICROSECONDS='
  function us(value, unit) { return value * (unit == "ms" ? 1000 : unit == "us" ? 1 : 0.001) }'

# kB (as /proc and /usr/bin/time count them) as MB: in full, and cut to tenths ("12.3", "-0.5").
mb_of_kb() { awk -v k="$1" 'BEGIN { print k / 1024 }'; }
mb_tenths() {
  local kb=$1 sign=""
  [ "$kb" -ge 0 ] || { sign=-; kb=$((-kb)); }
  echo "$sign$((kb / 1024)).$((kb % 1024 * 10 / 1024))"
}

# Seconds as milliseconds, three decimals.
ms_of_seconds() { awk -v s="$1" 'BEGIN { printf "%.3f", s * 1000 }'; }

# ------------------------------------------------------------------------------------- processes we own

work=""
corvane_pid=""
corvane_port=""
config_extra=""  # more YAML lines for corvane's configuration file
sandbox_before=""

stop_corvane() {
  [ -n "$corvane_pid" ] || return 0
  kill -TERM "$corvane_pid" 2>/dev/null || true
  local i
  for i in $(seq 1 50); do
    kill -0 "$corvane_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$corvane_pid" 2>/dev/null || true
  wait "$corvane_pid" 2>/dev/null || true
  corvane_pid=""
}

restore_sandbox() {
  [ -n "$sandbox_before" ] || return 0
  say "restoring $sandbox_before sandbox domain(s)"
  if [ "$sandbox_before" -eq 0 ]; then
    "$SANDBOX" down >/dev/null
  else
    "$SANDBOX" up "$sandbox_before" >/dev/null
  fi
  sandbox_before=""
}

cleanup() {
  stop_corvane
  restore_sandbox || say "could not restore the sandbox domains; run scripts/sandbox-hypervisor up N"
  rm -rf "$work"
}

# The run's scratch directory, removed with whatever the run left running when it ends.
begin_run() {
  work=$(mktemp -d /tmp/corvane-bench.XXXXXX)
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# ----------------------------------------------------------------------------------------------- helpers

# Builds what the benchmark named by $1 needs.
build() {
  local targets="corvane floor load_driver proc_cpu connections_driver tls_driver auth_bench self_metrics_bench event_storm"
  say "building (release) in $BUILD"
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF \
      -DCORVANE_BENCHMARKS=ON >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; die "configure failed"; }
  fi
  # The churn and soak-all run the long forms of tests: only they need the test suites configured.
  if [ "$1" = churn ] || [ "$1" = soak-all ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCORVANE_TESTS=ON >"$work/configure.log" 2>&1 ||
      { cat "$work/configure.log" >&2; die "configure failed"; }
    targets="corvane $([ "$1" = churn ] && echo faults_tests || echo soak_tests)"
  fi
  ninja -C "$BUILD" -j "$(nproc)" $targets >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log" >&2; die "build failed"; }
}

# The TCP port that process $1 listens on; empty while it listens on none.
listening_port() { ss -Hltnp 2>/dev/null | grep -F "pid=$1," | awk '{print $4}' | sed 's/.*://' | sort -n | head -1; }

# key=value out of a line of the floor's or the load driver's report.
field() { grep -o "\b$1=[^ ]*" <<<"$2" | head -1 | cut -d= -f2; }

cpu_ns() { "$PROC_CPU" "$1" | cut -d' ' -f2; }

# libvirtd's CPU time; a daemon that went away mid-round (restarted by someone else) voids the round.
daemon_cpu_ns() {
  local ns
  ns=$("$PROC_CPU" "$1" 2>/dev/null | cut -d' ' -f2) && [ -n "$ns" ] ||
    die "libvirtd (pid $1) is gone: restarted during the run? The figures would mix two daemons; run again"
  echo "$ns"
}

# CPU ms per scrape over a round, from a process's CPU times (ns) before and after it and the scrape count.
per_scrape_ms() { awk -v d=$(($2 - $1)) -v n="$3" 'BEGIN { printf "%.3f", d / n / 1e6 }'; }

status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

libvirtd_pid() {
  local pid
  pid=$(cat /run/libvirtd.pid 2>/dev/null) && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# The QEMU processes of the running sandbox domains.
qemu_pids() {
  local file
  for file in /run/libvirt/qemu/corvane-sbx-*.pid; do [ -f "$file" ] && echo "$(<"$file")"; done | tr '\n' ' '
}

# Starts corvane on a loopback port it picks (port 0) with the compiled-in defaults otherwise; extra flags
# follow the URI.
# $corvane_prefix, when set, is a command that runs corvane (prlimit with its options).
start_corvane() {
  local uri=$1 i
  shift
  stop_corvane
  printf 'address: 127.0.0.1\nport: 0\nlog:\n  log_path: %s\n%s' "$work/exporter.log" "$config_extra" \
    >"$work/corvane.yaml"
  ${corvane_prefix:-} "$CORVANE" --config "$work/corvane.yaml" --libvirt.uri="$uri" "$@" >"$work/corvane.out" 2>&1 &
  corvane_pid=$!
  for i in $(seq 1 200); do
    corvane_port=$(listening_port "$corvane_pid" || true)  # none yet: grep finds nothing
    [ -n "$corvane_port" ] && curl -s -o /dev/null "http://127.0.0.1:$corvane_port/" && return 0
    kill -0 "$corvane_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/corvane.out" >&2
  die "corvane did not start"
}

sandbox_count() { virsh -q -c "$SYSTEM_URI" list --all --name 2>/dev/null | grep -c '^corvane-sbx-' || true; }

# Exactly N sandbox domains; remembers the count found first, for the restore at the end.
set_domains() {
  [ "$(id -u)" -eq 0 ] || die "domain counts above 0 need root (the sandbox hypervisor)"
  [ -n "$sandbox_before" ] || sandbox_before=$(sandbox_count)
  say "sandbox: $1 running domain(s)"
  "$SANDBOX" up "$1" >/dev/null
  # Freshly started domains spend their first seconds in the firmware; let that settle out of the rounds.
  sleep $((3 + $1 / 5))
}

machine_notes() {
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  local changed
  changed=$(git -C "$ROOT" status --porcelain -- src 2>/dev/null | wc -l)
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); built from commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$([ "$changed" -eq 0 ] || echo " with $changed uncommitted file(s) under src/")"
  echo "- Machine: $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) memory, Linux $(uname -r)"
  echo "- Software: $(c++ --version | head -1), libvirt $(virsh --version 2>/dev/null || echo '?'), $(qemu-system-x86_64 --version 2>/dev/null | head -1 || echo 'qemu ?'), $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2)"
  echo "- Load average when the run began: $load (the machine is shared; other work competes for the same 2 cores)"
}

# Replaces the section between "<!-- NAME -->" and "<!-- /NAME -->" of RESULTS.md with a file's text,
# adding it at the end when it is not there; the rest of the file stays as it is.
write_section() {
  local name=$1 body=$2
  [ -f "$RESULTS" ] || printf '# Benchmark results\n\nWritten by `bench/run` (see bench/README.md); each section by the run that measured it.\n' >"$RESULTS"
  if grep -qxF "<!-- $name -->" "$RESULTS"; then
    awk -v opening="<!-- $name -->" -v closing="<!-- /$name -->" -v body="$body" '
      $0 == opening { print; while ((getline line < body) > 0) print line; skipping = 1; next }
      $0 == closing { skipping = 0 }
      !skipping { print }' "$RESULTS" >"$work/results.md"
    mv "$work/results.md" "$RESULTS"
  else
    { echo; echo "<!-- $name -->"; cat "$body"; echo "<!-- /$name -->"; } >>"$RESULTS"
  fi
}

# ----------------------------------------------------------------------------------------- scrape rounds

# Timed scrapes per round and untimed warm-up scrapes, by domain count: each round lasts a few seconds.
scrapes_for() {
  if [ "$1" -eq 0 ]; then echo 2000
  elif [ "$1" -le 1 ]; then echo 300
  elif [ "$1" -le 10 ]; then echo 64
  else echo 32
  fi
}
warmup_for() { if [ "$1" -ge 50 ]; then echo 2; else echo 5; fi; }

