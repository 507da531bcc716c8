#!/usr/bin/env bash
# Export benchmark: the agent's ExportDatabase (whole process, wall clock) against `mariadb --batch --quick`
# and `mariadb-dump --quick` on the same private server, at 100,000 and then
# 1,000,000 gnledger rows (items: 100,000 rows). Prints rows/s, the ratio to
# the --batch dump and the agent's peak RSS (/usr/bin/time -v), then checks the
# 1,000,000-row file with the independent reader of the format against the
# server's own text of the table (every value, DECIMALs digit for digit).
#
#   bench/export/run.sh [BUILD_DIR]     (default: build; export_bench must be built)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
bench=$build/export_bench
[ -x "$bench" ] || { echo "build export_bench first (cmake --build $build --target export_bench)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/linkhub-bench-export-XXXXXX")
cleanup() { "$top/scripts/test-mariadb" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM
"$top/scripts/test-mariadb" start "$work/server"
# shellcheck disable=SC1091
. "$work/server/env"
export MYSQL_PWD=$LINKHUB_TEST_MYSQL_PASSWORD LINKHUB_BENCH_PASSWORD=$LINKHUB_TEST_MYSQL_PASSWORD
client=(--no-defaults -h "$LINKHUB_TEST_MYSQL_HOST" -P "$LINKHUB_TEST_MYSQL_PORT" -u "$LINKHUB_TEST_MYSQL_USER")
sql() { mariadb "${client[@]}" --default-character-set=utf8mb4 books -e "$1"; }

mariadb "${client[@]}" -e "CREATE DATABASE books CHARACTER SET utf8mb4"
sql "CREATE TABLE gnledger (
  act_no INT NOT NULL PRIMARY KEY, acc_no INT NOT NULL, doc_no INT, doc_date DATE NOT NULL,
  debit DECIMAL(18,3) NOT NULL, credit DECIMAL(18,3) NOT NULL, balance DECIMAL(16,2),
  rate DECIMAL(12,6), currency CHAR(3), entry_time DATETIME, descr VARCHAR(100), branch SMALLINT)"
sql "CREATE TABLE items (
  mt_no INT NOT NULL PRIMARY KEY, name VARCHAR(60) NOT NULL, unit VARCHAR(10), price DECIMAL(14,3),
  cost DECIMAL(14,3), qty DECIMAL(14,3), created DATE, notes TEXT)"

load_gnledger() { # FROM TO
  sql "INSERT INTO gnledger SELECT seq, 1000 + seq % 977, seq DIV 3,
         '2020-01-01' + INTERVAL (seq % 2500) DAY,
         IF(seq % 2 = 0, (seq % 100000) * 10.125, 0), IF(seq % 2 = 1, (seq % 70000) * 7.5, 0),
         (CAST(seq AS SIGNED) - 500000) * 3.33, 3.75 + (seq % 1000) / 1000000, IF(seq % 5 = 0, 'USD', 'SAR'),
         '2020-01-01 08:00:00' + INTERVAL seq MINUTE,
         IF(seq % 7 = 0, NULL, CONCAT('قيد يومية رقم ', seq, ' - مبيعات نقدية فرع الرياض')), seq % 40
       FROM seq_$1_to_$2"
}
sql "INSERT INTO items SELECT seq, CONCAT('صنف رقم ', seq, ' أرز بسمتي'), IF(seq % 3 = 0, 'كرتون', 'كيس'),
       seq % 5000 + 0.25, seq % 4000 + 0.125, (seq % 300) - 50.5, '2019-06-01' + INTERVAL (seq % 1500) DAY,
       IF(seq % 4 = 0, NULL, REPEAT('ملاحظة ', seq % 20)) FROM seq_1_to_100000"

peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
seconds_of() { sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'; }

measure() { # ROWS
  local rows=$1 items=100000 total
  total=$((rows + items))
  sql "ANALYZE TABLE gnledger, items" >/dev/null
  # Warm the server's buffer pool so every contender reads from memory.
  mariadb "${client[@]}" --batch --quick books -e "select * from gnledger order by act_no" >/dev/null

  # Three rounds, contenders interleaved; the median round of each counts
  # (the machine is shared, single runs are noisy).
  local round
  for round in 1 2 3; do
    /usr/bin/time -v -o "$work/batch.$round.time" \
      mariadb "${client[@]}" --batch --quick books -e "select * from gnledger order by act_no" >"$work/batch.txt"
    /usr/bin/time -v -o "$work/dump.$round.time" \
      mariadb-dump "${client[@]}" --quick --single-transaction books gnledger items >"$work/dump.sql"
    rm -rf "$work/agent"
    /usr/bin/time -v -o "$work/agent.$round.time" "$bench" "$LINKHUB_TEST_MYSQL_HOST" "$LINKHUB_TEST_MYSQL_PORT" \
      "$LINKHUB_TEST_MYSQL_USER" books "$work/agent" >"$work/agent.$round.out"
  done
  median() { sort -n | sed -n 2p; }
  for round in 1 2 3; do seconds_of "$work/batch.$round.time"; done | median >"$work/batch.s"
  for round in 1 2 3; do seconds_of "$work/dump.$round.time"; done | median >"$work/dump.s"
  for round in 1 2 3; do seconds_of "$work/agent.$round.time"; done | median >"$work/agent.s"
  for round in 1 2 3; do peak_kib "$work/agent.$round.time"; done | sort -n | tail -1 >"$work/agent.rss"
  for round in 1 2 3; do peak_kib "$work/batch.$round.time"; done | sort -n | tail -1 >"$work/batch.rss"
  cp "$work/agent.3.out" "$work/agent.out"
  echo "  rounds (s): batch $(for r in 1 2 3; do seconds_of "$work/batch.$r.time"; done | xargs)," \
       "dump $(for r in 1 2 3; do seconds_of "$work/dump.$r.time"; done | xargs)," \
       "agent $(for r in 1 2 3; do seconds_of "$work/agent.$r.time"; done | xargs)"

  local bs ds as ar
  bs=$(cat "$work/batch.s")
  ds=$(cat "$work/dump.s")
  as=$(cat "$work/agent.s")
  ar=$(cat "$work/agent.rss")
  awk -v n="$rows" -v t="$total" -v bs="$bs" -v ds="$ds" -v as="$as" -v rss="$ar" \
      -v brss="$(cat "$work/batch.rss")" 'BEGIN {
    printf "gnledger %d rows (+ items 100000):\n", n
    printf "  mariadb --batch --quick (gnledger only)   %8.2f s  %10.0f rows/s  peak RSS %6.1f MiB\n", bs, n / bs, brss / 1024
    printf "  mariadb-dump --quick (both tables)        %8.2f s  %10.0f rows/s\n", ds, t / ds
    printf "  agent ExportDatabase (both tables)        %8.2f s  %10.0f rows/s  peak RSS %6.1f MiB\n", as, t / as, rss / 1024
    printf "  ratio agent / mariadb --batch (rows/s)    %8.2f x   (goal >= 1.0)\n", (t / as) / (n / bs)
    printf "  ratio agent / mariadb-dump (rows/s)       %8.2f x\n", (t / as) / (t / ds)
    printf "  agent peak RSS < 64 MiB                   %s\n", (rss < 65536 ? "yes" : "NO")
  }'
  grep '^gnledger\|^items' "$work/agent.out" | sed 's/^/  file /'
}

echo "== commands"
echo "  baseline: mariadb --batch --quick -e \"select * from gnledger order by act_no\" > file"
echo "  dump:     mariadb-dump --quick --single-transaction books gnledger items > file"
echo "  agent:    /usr/bin/time -v $bench HOST PORT USER books WORKDIR  (cp1256, TLS; no compression for a server on this machine)"
load_gnledger 1 100000
echo "== 100,000 rows"
measure 100000
load_gnledger 100001 1000000
echo "== 1,000,000 rows"
measure 1000000

echo "== independent read-back of the 1,000,000-row gnledger.cds"
mariadb "${client[@]}" --default-character-set=utf8mb4 --batch --quick --skip-column-names books \
  -e "select * from gnledger order by act_no" >"$work/server.txt"
python3 "$here/compare.py" "$top/tests/store/independent_reader.py" "$work/agent/backup/gnledger.cds" "$work/server.txt"
