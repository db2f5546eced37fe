#!/bin/sh
# Checks the systemd unit with systemd-analyze: any complaint fails. The
# unit's ExecStart is pointed at the built program, since the installed
# path does not exist here. Exit 77 (skipped) without systemd-analyze.
set -eu
unit=$1
program=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#/usr/local/bin/zentiq#$program#" "$unit" >"$dir/zentiq.service"
if ! systemd-analyze verify "$dir/zentiq.service" >"$dir/out" 2>&1 || [ -s "$dir/out" ]; then
  cat "$dir/out"
  exit 1
fi
echo "zentiq.service verified"
