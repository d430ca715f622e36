#!/bin/bash
# Builds the program and starts it on this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
# What the build needs, told on standard error: standard output is the
# program's own.
scripts/install-deps.sh build >&2
cmake --preset default -DDIGITSUM_TESTS=OFF >/dev/null
cmake --build --preset default --target digitsum >/dev/null
exec build/default/digitsum "$@"
