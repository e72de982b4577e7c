#!/usr/bin/env bash
# Installs what `make fuzz` needs on Debian 12, as root: clang 16, its
# libFuzzer and sanitizer runtimes (Debian's default clang 14 cannot compile
# libstdc++ 12's std::expected), listed in scripts/fuzz-packages.txt. The
# ordinary build and tests do not need them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/install-deps.sh" "$here/fuzz-packages.txt"
