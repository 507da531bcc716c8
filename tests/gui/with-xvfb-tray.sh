#!/bin/sh
# with-xvfb-tray.sh [--no-tray] PROGRAM [ARG]...
# Runs PROGRAM on a private virtual X display (Xvfb picks a free number), with
# trayer as the tray host unless --no-tray, and a private XDG_RUNTIME_DIR so the
# agent's single-copy lock is the test's own. Keeps PROGRAM's exit status.
set -u
tray=1
if [ "${1:-}" = "--no-tray" ]; then tray=0; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--no-tray] PROGRAM [ARG]..." >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/linkhub-x.XXXXXX") || exit 1
chmod 700 "$work"
xvfb_pid=
tray_pid=
cleanup() {
  [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# -displayfd: Xvfb chooses a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
i=0
while [ ! -s "$work/display" ]; do
  i=$((i + 1))
  if [ $i -gt 200 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "with-xvfb-tray: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n1 "$work/display")"
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime"
QT_QPA_PLATFORM=xcb
export DISPLAY XDG_RUNTIME_DIR QT_QPA_PLATFORM

if [ $tray -eq 1 ]; then
  trayer --edge top --align right --widthtype pixel --width 120 --height 24 --SetDockType true \
    >"$work/trayer.log" 2>&1 &
  tray_pid=$!
fi

"$@"
exit $?
