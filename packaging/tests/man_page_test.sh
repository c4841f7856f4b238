#!/usr/bin/env bash
# Renders one manual page as man does for a reader and fails on any warning of
# the formatter (bad macros, lines that cannot be broken, unknown characters),
# and on text that would not survive being copied to a shell: options and
# paths must be plain ASCII and unhyphenated.
set -uo pipefail

page=$1
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
status=$?
if ((status != 0)) || [[ -n $warnings ]]; then
  echo "FAIL: man --warnings on $page (status $status):"
  printf '%s\n' "$warnings"
  exit 1
fi

# man renders a typographic hyphen for a word broken at the line end.
for width in 60 80 120; do
  if MANWIDTH=$width man -E UTF-8 -l "$page" 2>/dev/null | grep -n $'\xe2\x80\x90'; then
    echo "FAIL: $page hyphenates words at width $width"
    exit 1
  fi
done
echo "$page renders without warnings"
