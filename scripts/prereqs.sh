#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev cmake ninja-build googletest
  wine wine64 osslsigncode openssl unzip zip xvfb tmux chromium
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "prereqs: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ci only when node_modules does not match the lockfile.
if ! npm ls --all >/dev/null 2>&1; then
  npm ci --no-audit --no-fund
fi
