#!/usr/bin/env bash
# The vsftpd launcher keeps its logins working when a package adds a system
# user while the server runs: useradd writes a new /etc/passwd and renames it
# into place. Everything happens in a mount namespace whose /etc is a copy, so
# the host's own files are never touched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vsftpd-users-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc" "$work/root" "$work/state"
cp -a /etc/. "$work/etc/"
chmod 755 "$work"
chown 65534:65534 "$work/root"

unshare --mount --propagation private -- /bin/bash -s "$here" "$work" <<'INNER'
set -euo pipefail
here=$1 work=$2
mount --bind "$work/etc" /etc
"$here/vsftpd" --user shopuser --password 'pw-7731' --root "$work/root" --state "$work/state" >"$work/port" &
launcher=$!
trap 'kill $launcher 2>/dev/null || true; wait $launcher 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
login() { curl -sS --max-time 20 -u 'shopuser:pw-7731' "ftp://127.0.0.1:$port/" >/dev/null; }

login || { echo "FAIL: no login on a fresh server"; exit 1; }
# As useradd does it: a new file renamed over the old one.
cp -a /etc/passwd /etc/passwd+
echo "pkgdaemon:x:999:999:a package's user:/nonexistent:/usr/sbin/nologin" >>/etc/passwd+
mv /etc/passwd+ /etc/passwd
login || { echo "FAIL: logins refused once /etc/passwd was replaced while the server ran"; exit 1; }
echo "ok: logins work before and after /etc/passwd is replaced"
INNER
