#!/usr/bin/env bash
# Checks the systemd user units as systemd reads them: `systemd-analyze
# --user verify` must pass and say nothing (an unknown or misspelt setting is
# only a warning there, and counts as a failure here). Skips (77) where
# systemd is not installed; scripts/setup.sh ci installs it.
#   systemd_units_test.sh UNIT_DIR [VERIFY_OPTION...]
set -uo pipefail

unit_dir=$1
shift
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (scripts/setup.sh ci installs systemd)"
  exit 77
fi

# A user manager's runtime directory of its own: verify needs one, and none
# may be running here.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"

units=("$unit_dir/kelo_proc_dev.socket" "$unit_dir/kelo_proc_dev.service")
report=$(XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "$@" "${units[@]}" 2>&1)
status=$?
if [[ $status -ne 0 || -n $report ]]; then
  echo "FAIL: systemd-analyze --user verify $* exited with $status:"
  echo "$report"
  exit 1
fi
echo "systemd units: verified"
