#!/bin/sh
# Runs the browser tests inside a network namespace of their own with only a
# loopback interface: the page and the browser cannot reach any network.
set -eu
cd "$(dirname "$0")/.."
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
exec unshare -n sh -c 'ip link set lo up && exec node node_modules/@playwright/test/cli.js test "$@"' run.sh "$@"
