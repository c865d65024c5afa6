#!/usr/bin/env bash
# Formats the C++ sources of src/, tests/, bench/ and fuzz/ (fuzz seeds and test data are not
# sources) with clang-format 14, which scripts/setup.sh installs, and the project's
# .clang-format: other versions place some lines differently. With --check it changes nothing,
# prints how each drifted file differs and fails if any does (CI runs this).
#
#   scripts/format.sh                       # format every source in place
#   scripts/format.sh --check               # what CI runs
#   scripts/format.sh [--check] FILE...     # only these files
set -euo pipefail
cd "$(dirname "$0")/.."

check=""
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ] || ! "$format" --version | grep -q 'version 14\.'; then
  echo "format.sh: needs clang-format 14 (scripts/setup.sh installs it)" >&2
  exit 2
fi

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- src tests bench fuzz |
    grep -E '\.(cc|h)$' | grep -vE '(^|/)(testdata|corpus|node_modules)/' | sort -u)
fi

if [ -z "$check" ]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi
drifted=0
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -; then
    drifted=$((drifted + 1))
  fi
done
if [ "$drifted" -gt 0 ]; then
  echo "format.sh: $drifted of ${#files[@]} files differ from clang-format;" \
    "scripts/format.sh formats them" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
