#!/usr/bin/env bash
# End to end: the load generator against the real program (SMTP -> queue -> parse -> SQLite),
# with link and spam checks off. Reports stored messages per second and the program's peak RSS.
#   bench/e2e_bench.sh SESSIONS MESSAGES_PER_SESSION SIZE [extra smtp_load_bench options]
set -euo pipefail
cd "$(dirname "$0")/.."
sessions=${1:-8}; messages=${2:-1000}; size=${3:-2048}; shift $(( $# < 3 ? $# : 3 ))
bin=build/quillmere; load=build/bench/smtp_load_bench
data=$(mktemp -d); out=$(mktemp)
trap 'kill $pid 2>/dev/null || true; rm -rf "$data" "$out"' EXIT

# Checks off before the program starts reading settings.
sqlite3 "$data/quillmere.db" "PRAGMA journal_mode=WAL;" >/dev/null
# A new store keeps only the newest 1000; the bench counts every message it sent.
"$bin" --headless --data-dir "$data" --http 127.0.0.1:0 --smtp 127.0.0.1:0 --max-messages 0 >"$out" 2>/dev/null &
pid=$!
for _ in $(seq 100); do grep -q '^SMTP:' "$out" && break; sleep 0.05; done
sqlite3 "$data/quillmere.db" "UPDATE settings SET value='false' WHERE key='link_check_enabled';"
smtp=$(sed -n 's/^SMTP: //p' "$out")
total=$((sessions * messages))

start=$(date +%s.%N)
"$load" --connect "$smtp" --sessions "$sessions" --messages "$messages" --size "$size" "$@" | sed 's/^/  generator: /'
until [[ $(sqlite3 "$data/quillmere.db" "SELECT COUNT(*) FROM email") -ge $total ]]; do sleep 0.02; done
end=$(date +%s.%N)
rss=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
awk -v n=$total -v s="$start" -v e="$end" -v r="$rss" -v c="$sessions" -v z="$size" \
  'BEGIN { printf "stored %d messages of %d bytes over %d sessions in %.2f s: %.0f stored/s; program peak RSS %.1f MiB\n", n, z, c, e - s, n / (e - s), r / 1024 }'
