#!/bin/sh
# Makes the tests' wine prefix, then leaves its server and wine's own services
# running for the tests. Services inherit the standard handles of the wine
# program that starts them and keep them open; started by a test, they would
# hold the pipes on which CTest collects its output, and CTest would wait for
# them to end. Here they get a log file instead, and the server stays long
# enough after each program that every test finds them running.
# Usage: start_wine.sh WINE WINESERVER   (WINEPREFIX set)
set -u
wine=$1
wineserver=$2
log="$WINEPREFIX.log"
mkdir -p "$WINEPREFIX"
: >"$log"
# Fails when a server of this prefix runs already; that one is used.
"$wineserver" -p30 </dev/null >>"$log" 2>&1
if ! "$wine" wineboot --init </dev/null >>"$log" 2>&1; then
  cat "$log"
  exit 1
fi
