#!/usr/bin/env bash
# Lists the include arrows between the program's top-level folders and fails
# on one that points up. Layers, lowest first:
#   platform/   libraries that know nothing of this program
#   core/       the foundation: settings, the runtime context, domains, metrics
#   store/ lnurl/ backends/ zaps/ nostr/ web/ api/   the subsystems (they may
#               include each other)
#   app/        the composition root: start-up, routes, the command line
# A folder may include its own layer and those below. tests/, bench/ and fuzz/
# stand outside the program and may include any of it.
# Usage: scripts/check-layers.sh [-q]   (-q: print only upward arrows)
set -euo pipefail
cd "$(dirname "$0")/.."
quiet=${1:-}

rank() {
  case "$1" in
    platform) echo 0 ;;
    core) echo 1 ;;
    store|lnurl|backends|zaps|nostr|web|api) echo 2 ;;
    app) echo 3 ;;
    *) echo "" ;;
  esac
}

declare -A arrows=()
bad=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  lineno=${rest%%:*}
  target=$(sed -E 's/^[^"]*"([^"]+)".*$/\1/' <<<"${rest#*:}")
  from=${file%%/*}
  to=${target%%/*}
  [ "$from" = "$to" ] && continue
  rf=$(rank "$from"); rt=$(rank "$to")
  [ -z "$rf" ] || [ -z "$rt" ] && continue
  arrows["$from -> $to"]=$(( ${arrows["$from -> $to"]:-0} + 1 ))
  if [ "$rt" -gt "$rf" ]; then
    echo "upward include: $file:$lineno includes $target ($from is below $to)"
    bad=1
  fi
done < <(git ls-files -- '*.h' '*.cpp' | grep -Ev '^(tests|bench|fuzz|cmake)/' |
         xargs grep -Hn '^#include "[a-z]*/' || true)

if [ "$quiet" != -q ]; then
  echo "include arrows between folders (count of #include lines):"
  for k in "${!arrows[@]}"; do echo "  $k: ${arrows[$k]}"; done | sort
fi
if [ "$bad" != 0 ]; then
  echo "layer check failed: a folder includes one above it (see HACKING.md, Layers)"
  exit 1
fi
echo "layer check passed"
