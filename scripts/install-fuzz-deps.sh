#!/usr/bin/env bash
# Installs what `make fuzz` needs on Debian 12, as root: clang 16, its
# libFuzzer and sanitizer runtimes (Debian's default clang 14 cannot compile libstdc++ 12's
# std::expected). Only missing packages are installed; the list is
# scripts/fuzz-packages.txt. The ordinary build and tests do not need them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < "$here/fuzz-packages.txt"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
