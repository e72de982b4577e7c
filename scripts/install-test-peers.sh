#!/usr/bin/env bash
# Installs the pinned npm packages that the tests use as independent peers.
set -euo pipefail
cd "$(dirname "$0")/../tests/node"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
