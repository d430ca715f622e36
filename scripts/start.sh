#!/bin/bash
# Builds the program and starts it on this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset default -DDIGITSUM_TESTS=OFF >/dev/null
cmake --build --preset default --target digitsum >/dev/null
exec build/default/digitsum "$@"
