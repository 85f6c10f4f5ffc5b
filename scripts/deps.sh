#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine.
# Runs apt-get as root, or through `sudo -n` (never prompting); says clearly
# what to install by hand when neither works.
set -euo pipefail
need=(cmake ninja-build g++ libgtest-dev libgmock-dev groff-base libmicrohttpd-dev pkgconf
  chromium chromium-driver python3-selenium wrk)
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
((${#missing[@]})) || exit 0
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  SUDO=(sudo -n)
else
  echo "deps.sh: these packages are missing: ${missing[*]}" >&2
  echo "deps.sh: this user is not root and sudo needs a password (or is absent);" >&2
  echo "deps.sh: install them as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq "${missing[@]}"
