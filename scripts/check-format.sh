#!/usr/bin/env bash
# CI: every tracked C and C++ file is laid out as .clang-format says. Lists
# the files that are not and fails; changes nothing. To reformat them all:
#   git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' files < <(git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp')
if [[ ${#files[@]} -eq 0 ]]; then
  echo "check-format: no C or C++ files tracked" >&2
  exit 1
fi
# One clang-format for all files, as many at once as there are processors;
# only when some differ is each file checked alone, to name them.
if printf '%s\0' "${files[@]}" |
  xargs -0 -n 32 -P "$(nproc)" clang-format --dry-run --Werror >/dev/null 2>&1; then
  echo "check-format: ${#files[@]} files laid out as .clang-format says"
  exit 0
fi
unformatted=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [[ ${#unformatted[@]} -gt 0 ]]; then
  echo "check-format: ${#unformatted[@]} of ${#files[@]} files differ from .clang-format:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "reformat with: git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 clang-format -i" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files laid out as .clang-format says"
