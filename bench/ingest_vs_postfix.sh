#!/usr/bin/env bash
# Ingest next to Postfix's own tools: smtp-source sends MESSAGES messages of SIZE bytes over SESSIONS
# kept connections to smtp-sink (throws mail away) and to Quillmere (timed until all are stored), in
# alternating rounds. Prints messages/s for both, the ratio and Quillmere's peak RSS, per round and median.
#   MESSAGES=5000 SESSIONS=8 SIZE=2048 ROUNDS=3 QUILLMERE_BIN=build/quillmere bench/ingest_vs_postfix.sh  (or --messages N ...)
set -euo pipefail
cd "$(dirname "$0")/.."

messages=${MESSAGES:-5000}; sessions=${SESSIONS:-8}; size=${SIZE:-2048}; rounds=${ROUNDS:-3}
bin=${QUILLMERE_BIN:-build/quillmere}
usage() { echo "usage: $0 [--messages N] [--sessions N] [--size N] [--rounds N] [--bin PATH]" >&2; exit 2; }
while (($#)); do
  (($# >= 2)) || usage
  case $1 in
    --messages) messages=$2 ;;
    --sessions) sessions=$2 ;;
    --size) size=$2 ;;
    --rounds) rounds=$2 ;;
    --bin) bin=$2 ;;
    *) usage ;;
  esac
  shift 2
done
limit=${TIMEOUT:-120} # seconds any single wait may take before the script gives up

fail() { echo "ingest_vs_postfix: $*" >&2; exit 1; }
[[ -x $bin ]] || fail "no program at $bin (build it, or set QUILLMERE_BIN)"
for n in "$messages" "$sessions" "$size" "$rounds"; do [[ $n =~ ^[1-9][0-9]*$ ]] || fail "not a positive number: $n"; done
command -v sqlite3 >/dev/null || fail "sqlite3 is needed to count stored messages"

source bench/postfix_tools.sh
sink_user=(); ((EUID == 0)) && sink_user=(-u nobody) # smtp-sink refuses to keep root privileges

tmp=$(mktemp -d)
sink_pid=; app_pid=; source_pid=
stop() { # stop one process we started, by its id, and reap it
  [[ -n $1 ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() { stop "$source_pid"; stop "$sink_pid"; stop "$app_pid"; rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# smtp-source with the fixed workload; -d keeps each of the SESSIONS connections open across messages
# (without it, every message gets a connection of its own); -m is the total over all sessions.
source_cmd=(-d -s "$sessions" -m "$messages" -l "$size" -f bench@source.test -t user@sink.test)
run_source() { # target host:port; waits for smtp-source, at most $limit seconds
  LD_LIBRARY_PATH=$postfix_libs timeout "$limit" "$smtp_source" "${source_cmd[@]}" "$1" >"$tmp/source.out" 2>&1 &
  source_pid=$!
  local rc=0; wait "$source_pid" || rc=$?
  source_pid=
  ((rc == 0)) || { cat "$tmp/source.out" >&2; fail "smtp-source against $1 exited with $rc"; }
}

listening() { ss -Hltn "sport = :$1" | grep -q .; }

start_sink() { # on a free loopback port; sets sink_pid and sink_port
  for _ in $(seq 20); do
    sink_port=$((20000 + RANDOM % 40000))
    listening "$sink_port" && continue
    LD_LIBRARY_PATH=$postfix_libs "$smtp_sink" "${sink_user[@]}" -c "127.0.0.1:$sink_port" 1000 >"$tmp/sink.out" 2>&1 &
    sink_pid=$!
    for _ in $(seq 100); do
      listening "$sink_port" && return 0
      kill -0 "$sink_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop "$sink_pid"; sink_pid=
  done
  cat "$tmp/sink.out" >&2
  fail "could not start smtp-sink on a loopback port"
}

now() { date +%s.%N; }

# Each round runs in this shell (not in a $(...) subshell) so that the exit trap knows every process.
round_sink() { # sets sink_rate (messages/s)
  start_sink
  local start end received
  start=$(now)
  run_source "127.0.0.1:$sink_port"
  end=$(now)
  sleep 0.1 # smtp-sink's -c counters are written as it goes; let the last one land
  received=$(tr '\r' '\n' <"$tmp/sink.out" | sed -n 's/.*mesg=\([0-9]*\).*/\1/p' | tail -n1)
  stop "$sink_pid"; sink_pid=
  [[ $received == "$messages" ]] || fail "smtp-sink counted ${received:-no} messages, expected $messages"
  sink_rate=$(awk -v n="$messages" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", n / (e - s) }')
}

count() { sqlite3 "$1/quillmere.db" "SELECT COUNT(*) FROM email" 2>/dev/null || echo 0; }

round_quillmere() { # sets app_rate (stored/s), acked_s, stored_s (seconds from the start) and rss (KiB)
  local data="$tmp/data.$1" out="$tmp/app.out" err="$tmp/app.err" smtp="" start acked end stored deadline
  mkdir "$data"
  # A new store keeps only the newest 1000; the bench counts every message it sent.
  "$bin" --headless --data-dir "$data" --http 127.0.0.1:0 --smtp 127.0.0.1:0 --max-messages 0 >"$out" 2>"$err" &
  app_pid=$!
  deadline=$((SECONDS + limit))
  until smtp=$(sed -n 's/^SMTP: \(127\.0\.0\.1:[0-9][0-9]*\)$/\1/p' "$out") && [[ -n $smtp ]]; do
    kill -0 "$app_pid" 2>/dev/null || { tail -n 20 "$err" >&2; fail "$bin exited before listening"; }
    grep -q '^SMTP: not listening' "$out" && { tail -n 20 "$err" >&2; fail "$bin is not listening for SMTP"; }
    ((SECONDS < deadline)) || fail "$bin did not print its SMTP address within $limit s"
    sleep 0.05
  done
  sqlite3 "$data/quillmere.db" "UPDATE settings SET value='false' WHERE key='link_check_enabled';"
  [[ $(sqlite3 "$data/quillmere.db" "SELECT value FROM settings WHERE key='link_check_enabled'") == false ]] ||
    fail "could not switch link checks off"

  start=$(now)
  run_source "$smtp"
  acked=$(now)
  deadline=$((SECONDS + limit))
  until stored=$(count "$data") && ((stored >= messages)); do
    kill -0 "$app_pid" 2>/dev/null || { tail -n 20 "$err" >&2; fail "$bin exited while storing ($stored stored)"; }
    ((SECONDS < deadline)) || fail "only $stored of $messages messages stored after $limit s"
    sleep 0.02
  done
  end=$(now)
  rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$app_pid/status")
  stop "$app_pid"; app_pid=
  rm -rf "$data"
  ((stored == messages)) || echo "  warning: $stored messages stored, $messages sent" >&2
  read -r app_rate acked_s stored_s < <(awk -v n="$messages" -v s="$start" -v a="$acked" -v e="$end" \
    'BEGIN { printf "%.1f %.2f %.2f\n", n / (e - s), a - s, e - s }')
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "smtp-source ${source_cmd[*]} 127.0.0.1:PORT"
echo "smtp-sink ${sink_user[*]}${sink_user[*]:+ }-c 127.0.0.1:PORT 1000   vs   $bin (link checks off); $rounds rounds"
sink_rates=(); app_rates=(); ratios=(); rss_list=()
for r in $(seq "$rounds"); do
  round_sink
  round_quillmere "$r"
  ratio=$(awk -v a="$app_rate" -v s="$sink_rate" 'BEGIN { printf "%.3f", a / s }')
  printf 'round %d: smtp-sink %8.1f msg/s | quillmere %8.1f stored/s (smtp-source done %.2f s, all stored %.2f s) | ratio %s | peak RSS %.1f MiB\n' \
    "$r" "$sink_rate" "$app_rate" "$acked_s" "$stored_s" "$ratio" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
  sink_rates+=("$sink_rate"); app_rates+=("$app_rate"); ratios+=("$ratio"); rss_list+=("$rss")
done
printf 'median:  smtp-sink %8.1f msg/s | quillmere %8.1f stored/s | ratio %.3f | peak RSS %.1f MiB\n' \
  "$(printf '%s\n' "${sink_rates[@]}" | median)" "$(printf '%s\n' "${app_rates[@]}" | median)" \
  "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${rss_list[@]}" | median | awk '{ print $1 / 1024 }')"
echo "($messages messages of $size bytes over $sessions sessions per run; ratio = quillmere stored/s / smtp-sink msg/s, median of per-round ratios)"
