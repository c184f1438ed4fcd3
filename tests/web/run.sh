#!/usr/bin/env bash
# The page in Chromium against the real program: installs the pinned test
# packages from the lock file when missing, then runs the tests.
#   tests/web/run.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "chromium not installed (make deps): skipped"
  exit 77
fi
cd "$here"
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test-reporter=spec panel.test.js "$build"
