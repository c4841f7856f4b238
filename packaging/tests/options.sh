# Helpers for the packaging tests: the options a program or a manual page
# documents, one per line, sorted.

# help_options PROGRAM: the options in the "Options:" list of PROGRAM --help,
# taken from the first column (before the run of spaces that precedes the
# help text).
help_options() {
  "$1" --help | sed -n '/^Options:/,$p' | sed -n 's/^ \{1,\}\(-[^ ]*\( \{0,1\}[^ ]\{1,\}\)*\).*/\1/p' |
    tr ', ' '\n\n' | grep -E '^--?[A-Za-z]' | sed 's/=.*//' | sort -u
}

# man_options PAGE: the options that head the entries of the page's OPTIONS
# section, as man renders it.
man_options() {
  MANWIDTH=200 man -E UTF-8 -l "$1" 2>/dev/null | sed -n '/^OPTIONS$/,/^[A-Z]/p' |
    sed -n 's/^       \(-.*\)$/\1/p' | tr ', |' '\n\n\n' | grep -E '^--?[A-Za-z]' | sort -u
}
