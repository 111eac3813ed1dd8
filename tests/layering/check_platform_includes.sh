#!/usr/bin/env bash
# The ground floor stays the ground floor: no file under <src>/platform includes a header of
# another area of <src>, except logging, util and the performance spans (spans). The
# areas are the folders of <src>, so a new area is guarded as soon as it exists.
#
#   check_platform_includes.sh <src folder>
set -euo pipefail

src=${1:?usage: check_platform_includes.sh <src folder>}
[[ -d "$src/platform" ]] || { echo "no platform folder under $src" >&2; exit 2; }

areas=()
for dir in "$src"/*/; do
  area=$(basename "$dir")
  case "$area" in
    platform|logging|util|spans) ;;
    *) areas+=("$area") ;;
  esac
done
[[ ${#areas[@]} -gt 0 ]] || { echo "clean: no other areas under $src"; exit 0; }

pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($(IFS='|'; echo "${areas[*]}"))/"
hits=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' --include='*.c' \
         "$pattern" "$src/platform" || true)
if [[ -n "$hits" ]]; then
  echo "src/platform includes headers of the areas above it (only logging, util and spans may be included):"
  echo "$hits"
  exit 1
fi
echo "clean: src/platform includes only platform, logging, util and spans"
