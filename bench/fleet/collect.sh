#!/usr/bin/env bash
# Collecting N archives of SIZE MB from a loopback FTP server (pyftpdlib):
# `linkhub-fleet collect --once` (download, SHA-256, fsync, verification,
# store, catalog, remote delete) against `curl` downloading the same files;
# then verification alone, `linkhub-fleet verify --all` against `7z t -p`.
# Once per compression method of linkhub-pack: METHODS (default
# "deflate bzip2"; bzip2 is the agent's default). RATE=BYTES has the server
# send each download at no more than BYTES a second (a line slower than the
# machine: does the collector keep up?); WORKERS (default 2) sets the
# collector's, e.g. WORKERS=1 for one connection at a time as curl here.
#   bench/fleet/collect.sh BUILD_DIR [N] [SIZE_MB]      (default 3 100)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
n=${2:-3}
size=${3:-100}
methods=${METHODS:-deflate bzip2}
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-collect-bench-XXXXXX")
ftpd_pid=""
cleanup() { [ -n "$ftpd_pid" ] && kill "$ftpd_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/in" "$work/ftp/public_html/cust/videruve"
# A real packet as the archive's gnledger.cds (the shared fixtures beside the clone).
cp "${LINKHUB_SHARED_DIR:-$top/../shared}/fixtures/dataset-packets/employee.cds" "$work/in/gnledger.cds"
for i in $(seq 1 "$n"); do
  head -c $((size * 1000000)) /dev/urandom >"$work/in/staged$i.dat"
done

/usr/bin/python3 "$top/tests/servers/ftpd.py" --user orvoshop --password tilberk4702 --root "$work/ftp" --port 0 \
  --max-send-rate "${RATE:-0}" >"$work/port" 2>/dev/null &
ftpd_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
# The server's CPU (user + system) so far, in clock ticks: it shares the cores with the client.
tck=$(getconf CLK_TCK)
server_cpu() { awk '{print $14 + $15}' "/proc/$ftpd_pid/stat"; }

for method in $methods; do
  rm -rf "$work/made" "$work/fleet" "$work"/curl-*
  mkdir -p "$work/made"
  for i in $(seq 1 "$n"); do
    cp "$work/in/staged$i.dat" "$work/in/staged.dat"
    "$build/linkhub-pack" a -m "$method" -pbenchpw "$work/made/b$i.r" "$work/in/gnledger.cds" "$work/in/staged.dat" >/dev/null
  done
  bytes=$(cat "$work"/made/*.r | wc -c)
  cat >"$work/fleet.conf" <<CONF
[ftp]
host = 127.0.0.1
port = $port
password = tilberk4702
tls = off
[archive]
password = benchpw
[store]
path = $work/fleet
[collect]
workers = ${WORKERS:-2}
CONF
  chmod 600 "$work/fleet.conf"

  cp "$work"/made/*.r "$work/ftp/public_html/cust/videruve/"
  sync
  load_fleet=$(cut -d' ' -f1 /proc/loadavg)
  s0=$(server_cpu)
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M %U %S" -o "$work/rss" "$build/linkhub-fleet" --config "$work/fleet.conf" collect --once >"$work/collect.log"
  t1=$(date +%s.%N)
  fleet=$(echo "$t1 - $t0" | bc)
  server_fleet=$(echo "scale=2; ($(server_cpu) - $s0) / $tck" | bc)
  # A collection that stored less than all would time something else.
  grep -q "pass: $n stored, 0 duplicates, 0 quarantined" "$work/collect.log" ||
    { echo "the collection did not store all $n archives:" >&2; cat "$work/collect.log" >&2; exit 1; }

  cp "$work"/made/*.r "$work/ftp/public_html/cust/videruve/"
  sync
  load_curl=$(cut -d' ' -f1 /proc/loadavg)
  s0=$(server_cpu)
  t0=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$work/curl-cpu" bash -c "for i in \$(seq 1 $n); do
    curl -s -o '$work/curl-b'\$i.r ftp://orvoshop:tilberk4702@127.0.0.1:$port/public_html/cust/videruve/b\$i.r
  done"
  t1=$(date +%s.%N)
  curl=$(echo "$t1 - $t0" | bc)
  server_curl=$(echo "scale=2; ($(server_cpu) - $s0) / $tck" | bc)
  rm -f "$work"/ftp/public_html/cust/videruve/*.r

  t0=$(date +%s.%N)
  "$build/linkhub-fleet" --config "$work/fleet.conf" verify --all >/dev/null
  t1=$(date +%s.%N)
  verify=$(echo "$t1 - $t0" | bc)
  t0=$(date +%s.%N)
  for f in "$work"/made/*.r; do 7z t -pbenchpw "$f" >/dev/null; done
  t1=$(date +%s.%N)
  sevenz=$(echo "$t1 - $t0" | bc)

  for i in $(seq 1 "$n"); do cmp -s "$work/curl-b$i.r" "$work/made/b$i.r" || { echo "curl's b$i.r differs" >&2; exit 1; }; done
  mb=$(echo "scale=1; $bytes / 1048576" | bc)
  read -r rss fleet_user fleet_sys <"$work/rss"
  read -r curl_user curl_sys <"$work/curl-cpu"
  # Wall time says little on a shared machine; the CPU seconds (user + system) drift less.
  printf '%s: collect %s MiB (%d archives): linkhub-fleet %.2f s (CPU %.2f s, server %.2f s, load %s), curl %.2f s (CPU %.2f s, server %.2f s, load %s): %.2fx curl, peak RSS %.1f MiB\n' \
    "$method" "$mb" "$n" "$fleet" "$(echo "$fleet_user + $fleet_sys" | bc)" "$server_fleet" "$load_fleet" \
    "$curl" "$(echo "$curl_user + $curl_sys" | bc)" "$server_curl" "$load_curl" \
    "$(echo "$curl / $fleet" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
  printf '%s: verify: linkhub-fleet verify --all %.2f s, 7z t %.2f s: %.2fx 7z\n' "$method" "$verify" "$sevenz" \
    "$(echo "$sevenz / $verify" | bc -l)"
  echo "load $(cut -d' ' -f1 /proc/loadavg)"
done
