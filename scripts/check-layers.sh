#!/usr/bin/env bash
# Checks the layer rule of the core library (docs/architecture.md, "Layers"):
# every `#include "kevoproxy/<layer>/..."` in src/kevoproxy/<own layer>/ must
# name the file's own layer or one its layer may depend on. Prints every
# violation as file:line and exits 1 when there is any.
#   bash scripts/check-layers.sh [ROOT]    (ROOT: the repository, by default this one)
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
core="$root/src/kevoproxy"

# What each layer may include besides itself. An entry is a layer, or one header
# of a layer when only that header is allowed. Keep it the same as the table in
# docs/architecture.md. src/gui sits above all of them and no layer includes it.
declare -A MAY_USE=(
  [util]=""
  [json]="util"
  [config]="json util"
  [digest]="util json"
  [store]="json util config/config.h config/paths.h"
  [net]="util config/live.h"
  [reply]="json util"
  [transform]="json config digest util store/archive.h"
  [ledger]="transform json config util"
  [compress]="transform ledger net json config util"
  [share]="ledger transform json config util"
  [server]="util json config digest store net reply transform ledger compress share"
)

violations=0
checked=0

violation() {
  echo "$1: $2"
  violations=$((violations + 1))
}

allows() {  # allows LAYER INCLUDED_LAYER INCLUDED_PATH
  local entry
  [[ $1 == "$2" ]] && return 0
  for entry in ${MAY_USE[$1]}; do
    [[ $entry == "$2" || "$entry" == "${3#kevoproxy/}" ]] && return 0
  done
  return 1
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]((kevoproxy/([A-Za-z0-9_]+)/|gui/)[^">]*)[">]'

while IFS= read -r -d '' file; do
  rel=${file#"$root"/}
  layer=${rel#src/kevoproxy/}
  layer=${layer%%/*}
  if [[ -z ${MAY_USE[$layer]+set} ]]; then
    violation "$rel:1" "folder $layer is not a layer in the table of scripts/check-layers.sh"
    continue
  fi
  lineno=0
  while IFS= read -r line || [[ -n $line ]]; do
    lineno=$((lineno + 1))
    [[ $line =~ $include_re ]] || continue
    checked=$((checked + 1))
    path=${BASH_REMATCH[1]}
    used=${BASH_REMATCH[3]}
    if [[ -z $used ]]; then
      violation "$rel:$lineno" "$layer includes $path: no layer includes src/gui"
    elif [[ -z ${MAY_USE[$used]+set} ]]; then
      violation "$rel:$lineno" "$layer includes $path: $used is not a layer in the table"
    elif ! allows "$layer" "$used" "$path"; then
      violation "$rel:$lineno" "$layer includes $path (${layer} may include: ${MAY_USE[$layer]:-nothing of ours})"
    fi
  done <"$file"
done < <(find "$core" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

# A pattern or path that finds nothing would pass every tree.
if ((checked == 0)); then
  echo "no kevoproxy include found under $core: wrong ROOT?" >&2
  exit 1
fi
if ((violations > 0)); then
  echo "$violations include(s) break the layer rule (docs/architecture.md, \"Layers\")" >&2
  exit 1
fi
echo "layer rule holds: $checked includes checked"
