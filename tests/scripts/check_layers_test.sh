#!/usr/bin/env bash
# The layer check on a small tree (tests/data/layers) whose includes cover each
# case: allowed layers and a single allowed header, a forbidden layer, a server
# header below server, angle brackets with spaces, a src/gui header, a layer
# missing from the table, a commented-out include.
# The check must fail and name exactly the expected lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
fixture="$repo/tests/data/layers"

set +e
got=$(bash "$repo/scripts/check-layers.sh" "$fixture" 2>/dev/null)
status=$?
set -e

expected='src/kevoproxy/compress/driver.cpp:2: compress includes kevoproxy/reply/usage_meter.h (compress may include: transform ledger net json config util)
src/kevoproxy/compress/driver.cpp:3: compress includes kevoproxy/reply/chain.h (compress may include: transform ledger net json config util)
src/kevoproxy/json/value.h:6: json includes kevoproxy/net/url.h (json may include: util)
src/kevoproxy/net/url.cpp:1: net includes kevoproxy/newlayer/store.h: newlayer is not a layer in the table
src/kevoproxy/newlayer/store.h:1: folder newlayer is not a layer in the table of scripts/check-layers.sh
src/kevoproxy/reply/notice.cpp:1: reply includes gui/app.h: no layer includes src/gui
src/kevoproxy/transform/prune.cpp:6: transform includes kevoproxy/store/savings.h (transform may include: json config digest util store/archive.h)
src/kevoproxy/transform/prune.cpp:7: transform includes kevoproxy/server/handler.h (transform may include: json config digest util store/archive.h)'

if [[ $status -ne 1 ]]; then
  echo "check-layers.sh exited $status on the fixture, want 1" >&2
  exit 1
fi
if [[ $got != "$expected" ]]; then
  echo "check-layers.sh reported other lines than expected:" >&2
  diff <(echo "$expected") <(echo "$got") >&2 || true
  exit 1
fi
echo "ok: every fixture violation found, nothing else"
