#!/bin/sh
# Runs a command on a D-Bus session bus of its own, so that tests can own well-known names on it.
set -eu
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- "$@"
