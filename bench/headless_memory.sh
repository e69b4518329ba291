#!/usr/bin/env bash
# The headless program's memory: idle, under Postfix's smtp-source (MESSAGES messages of SIZE bytes
# over SESSIONS kept connections), and across ROUNDS such rounds into one store (retention off, so
# the store grows to ROUNDS x MESSAGES). Prints RSS (and its anonymous, file and shared-memory
# parts), PSS and the high-water mark after each step, stored messages per second per round, and
# with DETAIL=1 the largest mappings at idle and at the end.
#   bench/headless_memory.sh                       (build/quillmere, 5000 x 2048 B, 8 sessions, 10 rounds)
#   QUILLMERE_BIN=... MESSAGES=5000 SESSIONS=8 SIZE=2048 ROUNDS=10 DETAIL=1 bench/headless_memory.sh
# Targets: idle RSS <= 16 MiB, peak (VmHWM) <= 40 MiB, flat across the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."

messages=${MESSAGES:-5000}; sessions=${SESSIONS:-8}; size=${SIZE:-2048}; rounds=${ROUNDS:-10}
bin=${QUILLMERE_BIN:-build/quillmere}
limit=${TIMEOUT:-300}
fail() { echo "headless_memory: $*" >&2; exit 1; }
[[ -x $bin ]] || fail "no program at $bin (build it, or set QUILLMERE_BIN)"
command -v sqlite3 >/dev/null || fail "sqlite3 is needed to count stored messages"

source bench/postfix_tools.sh

tmp=$(mktemp -d)
app_pid=; source_pid=
stop() { [[ -n $1 ]] || return 0; kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
cleanup() { stop "$source_pid"; stop "$app_pid"; rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
status_kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$app_pid/status"; }
pss_kib() { awk '$1 == "Pss:" { print $2 }' "/proc/$app_pid/smaps_rollup"; }
report() { # label
  printf '%-22s RSS %6s MiB (anon %5s, file %5s, shmem %4s) | PSS %6s MiB | peak %6s MiB | threads %s\n' "$1" \
    "$(mib "$(status_kib VmRSS)")" "$(mib "$(status_kib RssAnon)")" "$(mib "$(status_kib RssFile)")" \
    "$(mib "$(status_kib RssShmem)")" "$(mib "$(pss_kib)")" "$(mib "$(status_kib VmHWM)")" "$(status_kib Threads)"
}
detail() { # the largest mappings by RSS, grouped by file
  [[ ${DETAIL:-0} == 1 ]] || return 0
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) } $1 == "Rss:" { rss[name] += $2 }
       END { for (n in rss) if (rss[n] >= 128) printf "    %7.1f MiB  %s\n", rss[n] / 1024, n }' \
    "/proc/$app_pid/smaps" | sort -rn | head -n "${DETAIL_LINES:-25}"
}

data=$tmp/data
mkdir "$data"
"$bin" --headless --data-dir "$data" --http 127.0.0.1:0 --smtp 127.0.0.1:0 --max-messages 0 >"$tmp/out" 2>"$tmp/err" &
app_pid=$!
deadline=$((SECONDS + 30))
until smtp=$(sed -n 's/^SMTP: \(127\.0\.0\.1:[0-9][0-9]*\)$/\1/p' "$tmp/out") && [[ -n $smtp ]]; do
  kill -0 "$app_pid" 2>/dev/null || { cat "$tmp/err" >&2; fail "$bin exited before listening"; }
  ((SECONDS < deadline)) || fail "$bin did not print its SMTP address"
  sleep 0.05
done
page=$(sed -n 's/^Page: \(http:[^#]*\).*/\1/p' "$tmp/out")
echo "$bin: $(stat -c %s "$(readlink -f "$bin")") bytes; $(wc -l <"/proc/$app_pid/maps") mappings, $(awk '$6 ~ /\.so/ { print $6 }' "/proc/$app_pid/maps" | sort -u | wc -l) shared objects"
sleep 2
report "idle"
detail
# The page's first requests: what a browser that opens it costs.
curl -s -o /dev/null "$page" && curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' "${page}api/invoke/list_inboxes"
report "idle, page served"

count() { sqlite3 "$data/quillmere.db" "SELECT COUNT(*) FROM email" 2>/dev/null || echo 0; }
stored_before=0
rates=()
for r in $(seq "$rounds"); do
  start=$(date +%s.%N)
  LD_LIBRARY_PATH=$postfix_libs timeout "$limit" "$smtp_source" -d -s "$sessions" -m "$messages" -l "$size" \
    -f bench@source.test -t user@sink.test "$smtp" >"$tmp/source.out" 2>&1 &
  source_pid=$!
  rc=0; wait "$source_pid" || rc=$?
  source_pid=
  ((rc == 0)) || { cat "$tmp/source.out" >&2; fail "smtp-source exited with $rc"; }
  want=$((stored_before + messages))
  deadline=$((SECONDS + limit))
  until stored=$(count) && ((stored >= want)); do
    ((SECONDS < deadline)) || fail "only $stored of $want messages stored"
    sleep 0.02
  done
  end=$(date +%s.%N)
  stored_before=$stored
  rate=$(awk -v n="$messages" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", n / (e - s) }')
  rates+=("$rate")
  report "round $r ($stored stored)"
  printf '%-22s %s stored/s\n' "" "$rate"
done
sleep 2
report "idle after"
detail
printf 'stored/s per round: %s\n' "${rates[*]}"
echo "($messages messages of $size bytes over $sessions sessions per round, $rounds rounds, one store; peak = VmHWM)"
