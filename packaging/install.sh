#!/usr/bin/env bash
# Installs the built programs for one user: programs into PREFIX/lib/linkhub
# (with rar.exe -> linkhub-pack beside the agent), the agent's directory
# ~/linkhub with the example settings (only when none exist), the systemd user
# unit and the desktop autostart entry.
#   packaging/install.sh BUILD_DIR [PREFIX]
set -euo pipefail
build=${1:?usage: install.sh BUILD_DIR [PREFIX]}
prefix=${2:-/usr/local}
here=$(cd "$(dirname "$0")" && pwd)
lib="$prefix/lib/linkhub"
install -d "$lib"
install -m 755 "$build/linkhub" "$build/linkhub-cds" "$build/linkhub-pack" "$lib/"
ln -sf linkhub-pack "$lib/rar.exe"
home_dir="$HOME/linkhub"
install -d -m 700 "$home_dir" "$home_dir/client"
ln -sf "$lib/linkhub-pack" "$home_dir/rar.exe"
if [ ! -e "$home_dir/linkhub.conf" ]; then
  install -m 600 "$here/linkhub.conf.example" "$home_dir/linkhub.conf"
  echo "edit $home_dir/linkhub.conf (FTP host and the secrets)"
fi
install -D -m 644 "$here/linkhub.service" "$HOME/.config/systemd/user/linkhub.service"
install -D -m 644 "$here/linkhub.desktop" "$HOME/.config/autostart/linkhub.desktop"
echo "installed into $lib; agent directory $home_dir"
