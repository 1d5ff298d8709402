#!/usr/bin/env bash
# Installs the Debian packages Morvane needs to build, run and test, where missing.
# Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail

# qt6-svg-dev: the build draws the icon's PNG sizes from its SVG (QtSvg).
packages=(cmake g++ make pkg-config ccache qt6-base-dev qt6-serialport-dev qt6-svg-dev libxcb1-dev
          qt6-qpa-plugins libgl-dev socat ser2net "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
