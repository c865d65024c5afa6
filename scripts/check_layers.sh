#!/usr/bin/env bash
# Each folder under src/ may include only itself and the folders below it. Both quoted and
# angle-bracket includes count, however the directive is spaced; an angle include is ours
# when the path exists under src/ (so <net/if.h> stays a system header).
set -euo pipefail
cd "$(dirname "$0")/../src"

level() {
  case "$1" in
    base|hostlist) echo 0 ;;
    platform) echo 1 ;;
    config|net) echo 2 ;;
    report) echo 3 ;;
    store) echo 4 ;;
    wire|latency) echo 5 ;;
    membership) echo 6 ;;
    upkeep) echo 7 ;;
    monitor|web) echo 8 ;;
    app) echo 9 ;;
    testing) echo 10 ;;
    *) echo "unknown" ;;
  esac
}

# Inside web/, each sub-folder may include only itself and the sub-folders below it: the
# replies, the status cache and its snapshot, the views, operations and latency map over a
# snapshot, and the HTTP server that routes to them (the only one that sees the HTTP library).
web_level() {
  case "$1" in
    reply) echo 0 ;;
    status) echo 1 ;;
    views|ops|rttmap) echo 2 ;;
    http) echo 3 ;;
    *) echo "unknown" ;;
  esac
}

# Prints each include of the file as "q path" (quoted) or "a path" (angle brackets).
includes() {
  sed -nE \
    -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/q \1/p' \
    -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]*)>.*/a \1/p' "$1"
}

status=0
while IFS= read -r file; do
  from=${file%%/*}
  from_level=$(level "$from")
  if [ "$from_level" = unknown ]; then
    echo "layering: $file is in a folder with no layer" >&2
    status=1
    continue
  fi
  from_sub=
  if [ "$from" = web ]; then
    from_sub=${file#web/}
    from_sub=${from_sub%%/*}
    if [ "$(web_level "$from_sub")" = unknown ]; then
      echo "layering: $file is in a web folder with no layer" >&2
      status=1
      continue
    fi
  fi
  # Tests, and fixtures shared by a module's tests, may use the shared test helpers.
  is_test=0
  case "$file" in *_test.cc|*_test_fixture.h) is_test=1 ;; esac
  while read -r form inc; do
    [ "$form" = a ] && [ ! -f "$inc" ] && continue
    to=${inc%%/*}
    if [ "$to" = web ] && [ -n "$from_sub" ]; then
      to_sub=${inc#web/}
      to_sub=${to_sub%%/*}
      [ "$to_sub" = "$from_sub" ] && continue
      to_sub_level=$(web_level "$to_sub")
      if [ "$to_sub_level" = unknown ] || [ "$to_sub_level" -ge "$(web_level "$from_sub")" ]; then
        echo "layering: $file includes \"$inc\" (web/$from_sub may not use web/$to_sub)" >&2
        status=1
      fi
      continue
    fi
    [ "$to" = "$from" ] && continue
    [ "$to" = testing ] && [ "$is_test" = 1 ] && continue
    to_level=$(level "$to")
    if [ "$to_level" = unknown ] || [ "$to_level" -ge "$from_level" ]; then
      echo "layering: $file includes \"$inc\" ($from may not use $to)" >&2
      status=1
    fi
  done < <(includes "$file")
done < <(find . -name '*.h' -o -name '*.cc' | sed 's|^\./||' | sort)
exit $status
