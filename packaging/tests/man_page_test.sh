#!/usr/bin/env bash
# Renders one manual page as man does for a reader and fails on any warning of
# the formatter (bad macros, lines that cannot be broken, unknown characters)
# and on words hyphenated at line ends, which breaks paths and options copied
# from it. Given the program too, the page's OPTIONS must list exactly the
# options of the program's --help, and the page must name its version.
#   man_page_test.sh PAGE [PROGRAM]
set -uo pipefail

page=$1
program=${2:-}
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

if [[ -n $program ]]; then
  source "$(dirname "$0")/options.sh"
  documented=$(man_options "$page")
  offered=$(help_options "$program") || { echo "FAIL: $program --help lists no options"; exit 1; }
  if [[ $documented != "$offered" ]]; then
    echo "FAIL: the OPTIONS of $page differ from $program --help (< page, > program):"
    diff <(echo "$documented") <(echo "$offered")
    exit 1
  fi
  if version=$("$program" --version 2>/dev/null); then
    if ! MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -qF -- "$version"; then
      echo "FAIL: $page does not name the version '$version' of $program"
      exit 1
    fi
  fi
fi
echo "$page renders without warnings"
