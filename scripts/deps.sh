#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine.
set -euo pipefail
need=(cmake ninja-build g++ libgtest-dev libgmock-dev groff-base)
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
