#!/usr/bin/env bash
# Upload throughput of the agent's FTP client against curl -T, on the same
# 512 MiB file and the same servers (pyftpdlib and vsftpd on 127.0.0.1) in one
# run; peak RSS of each upload from /usr/bin/time -v.
#
#   bench/upload/upload.sh [BUILD_DIR] [RUNS]     (BUILD_DIR holds bench_upload)
#
# Prints per-run MB/s (10^6 bytes/s), the medians, the ratio agent/curl, and
# the largest peak RSS of each client.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${1:-$src/build}
runs=${2:-3}
prog=$build/bench_upload
[ -x "$prog" ] || { echo "build bench_upload first (cmake --build $build --target bench_upload)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root for the vsftpd launcher" >&2; exit 2; }

work=$(mktemp -d /tmp/linkhub-bench-upload.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for _ in $(seq 1 40); do
    local alive=0 p
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.05
  done
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

user=orvoshop
pass=bench-$$-$RANDOM
size=$((512 * 1024 * 1024))
big=$work/big.bin
dd if=/dev/urandom of="$big" bs=1M count=512 status=none

start_server() { # name, argv... ; sets port
  local name=$1; shift
  mkdir -p "$work/$name"
  setsid "$@" >"$work/$name/out" 2>"$work/$name/err" &
  pids+=($!)
  disown $!
  for _ in $(seq 1 200); do
    [ -s "$work/$name/out" ] && break
    sleep 0.05
  done
  port=$(head -1 "$work/$name/out")
  [ -n "$port" ] || { echo "$name did not start:"; cat "$work/$name/err"; exit 1; }
}

mkdir -p "$work/py/root/public_html/cust/videruve"
start_server py /usr/bin/python3 "$src/tests/servers/ftpd.py" --user $user --password "$pass" --root "$work/py/root"
py_port=$port
mkdir -p "$work/vs/root/public_html/cust/videruve" "$work/vs/state"
chown -R 65534:65534 "$work/vs/root"
start_server vs "$src/tests/servers/vsftpd" --user $user --password "$pass" --root "$work/vs/root" --state "$work/vs/state"
vs_port=$port

# one upload; prints "seconds maxrss_kb"
run_agent() { # port remote_dir_local
  rm -f "$2/bench.bin"
  LINKHUB_FTP_PASSWORD=$pass /usr/bin/time -v -o "$work/time" "$prog" 127.0.0.1 "$1" $user /public_html/cust/videruve/bench.bin "$big" >"$work/res"
  check "$2"
  echo "$(cut -d' ' -f2 "$work/res") $(awk -F': ' '/Maximum resident/{print $2}' "$work/time")"
}
run_curl() {
  rm -f "$2/bench.bin"
  /usr/bin/time -v -o "$work/time" curl -sS -T "$big" -w '%{time_total}' -u "$user:$pass" \
    "ftp://127.0.0.1:$1/public_html/cust/videruve/bench.bin" >"$work/res"
  check "$2"
  echo "$(cat "$work/res") $(awk -F': ' '/Maximum resident/{print $2}' "$work/time")"
}
check() {
  local got
  got=$(stat -c %s "$1/bench.bin")
  [ "$got" -eq "$size" ] || { echo "server received $got of $size bytes" >&2; exit 1; }
}
mbs() { awk -v b=$size -v s="$1" 'BEGIN{printf "%.1f", b/1e6/s}'; }
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

echo "file: 512 MiB from /dev/urandom; plain FTP, passive, binary, 127.0.0.1; $runs runs each, alternating"
echo "agent: LINKHUB_FTP_PASSWORD=... $prog 127.0.0.1 PORT $user /public_html/cust/videruve/bench.bin big.bin"
echo "curl:  curl -sS -T big.bin -w '%{time_total}' -u $user:... ftp://127.0.0.1:PORT/public_html/cust/videruve/bench.bin"
printf '%-10s %-6s %-4s %10s %10s %12s\n' server client run seconds MB/s peakRSS_kB
for server in pyftpdlib vsftpd; do
  if [ $server = pyftpdlib ]; then port=$py_port dir=$work/py/root/public_html/cust/videruve
  else port=$vs_port dir=$work/vs/root/public_html/cust/videruve; fi
  : >"$work/agent.s"; : >"$work/curl.s"; : >"$work/agent.rss"; : >"$work/curl.rss"
  for r in $(seq 1 "$runs"); do
    for client in agent curl; do
      read -r secs rss < <(run_$client "$port" "$dir")
      echo "$secs" >>"$work/$client.s"; echo "$rss" >>"$work/$client.rss"
      printf '%-10s %-6s %-4s %10s %10s %12s\n' $server $client "$r" "$secs" "$(mbs "$secs")" "$rss"
    done
  done
  a=$(median <"$work/agent.s"); c=$(median <"$work/curl.s")
  printf '%-10s median: agent %s MB/s, curl %s MB/s, ratio agent/curl %s; peak RSS agent %s kB, curl %s kB\n' \
    $server "$(mbs "$a")" "$(mbs "$c")" "$(awk -v a="$a" -v c="$c" 'BEGIN{printf "%.2f", c/a}')" \
    "$(sort -n "$work/agent.rss" | tail -1)" "$(sort -n "$work/curl.rss" | tail -1)"
done
