#!/bin/sh
# Size bombs, smuggling, leaked credentials and forged requests, each shown
# with its figure. HARROWGAP_BIN=path compares another build.
set -e
cd "$(dirname "$0")"
exec node abuse.mjs "${1:-100}"
