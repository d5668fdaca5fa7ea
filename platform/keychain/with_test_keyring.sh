#!/bin/sh
# Runs a command against a private Secret Service: a D-Bus session of its own with a
# gnome-keyring-daemon whose fresh login keyring is unlocked, in a temporary home with its own XDG
# folders. Nothing of the user's own session or keyring is touched, and everything goes when the
# command ends. The command sees TRELK_TEST_KEYRING=1; when a tool is missing it runs without the
# keyring and sees TRELK_TEST_KEYRING_MISSING with the reason instead, so its tests can skip.
set -eu

for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    unset TRELK_TEST_KEYRING
    TRELK_TEST_KEYRING_MISSING="$tool is not installed (scripts/setup installs it)"
    export TRELK_TEST_KEYRING_MISSING
    exec "$@"
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/trelk-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
trap 'exit 130' INT TERM
mkdir -m 700 "$home/run" "$home/config" "$home/data" "$home/cache"

# Without a display nothing can pop up a prompt; a call that would need one fails instead.
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS TRELK_TEST_KEYRING_MISSING
HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
  XDG_CACHE_HOME=$home/cache TRELK_TEST_KEYRING=1
export HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME TRELK_TEST_KEYRING

# The daemon forks before it owns its bus name: wait for the name, or the first call would start a
# second, locked daemon through bus activation.
dbus-run-session -- sh -c '
  printf %s trelk-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  if ! gdbus wait --session --timeout 20 org.freedesktop.secrets; then
    echo "with_test_keyring.sh: the private Secret Service did not start" >&2
    exit 1
  fi
  exec "$@"' sh "$@"
