#!/usr/bin/env bash
# The real credential store: inside a private D-Bus session with gnome-keyring's secret
# service (throw-away HOME, unlocked with a password on stdin), a value saved by one app
# instance is restored by the next; with no secret service, saving says "Keyring error: "
# and loading leaves the entries empty.
set -euo pipefail
check=$1
export QT_QPA_PLATFORM=offscreen
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

with_keyring=$(HOME=$home XDG_DATA_HOME=$home/.local/share timeout 60 dbus-run-session -- bash -c '
  eval "$(echo -n throwaway | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  "$1" save "  RQA-424242 " "pre fill key"
  "$1" load
' _ "$check" 2>&1) || fail "the keyring session failed: $with_keyring"
echo "$with_keyring"
grep -qx "Success: Credentials saved securely." <<<"$with_keyring" || fail "not saved"
grep -qx "account_id=\[RQA-424242\] prefill_key=\[pre fill key\]" <<<"$with_keyring" ||
  fail "not restored by the next instance"

# No secret service at all: no session bus to find one on (and no display to start one).
without=$( (env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME=$home timeout 60 "$check" save RQA-1 key;
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME=$home timeout 60 "$check" load) 2>&1) ||
  fail "the run without a secret service failed: $without"
echo "$without"
grep -q "^Error: Keyring error: no credential store is running" <<<"$without" ||
  fail "no keyring error in plain words shown"
grep -qx "account_id=\[\] prefill_key=\[\]" <<<"$without" || fail "entries filled without a store"
echo "keyring test passed"
