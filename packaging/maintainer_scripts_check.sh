#!/usr/bin/env bash
# Runs a package's maintainer scripts through a package's life (install, upgrades, an administrator's
# choice, removal, reinstallation, purge) and checks what each step did. It runs in a mount namespace
# of its own, with /var/lib and /run on empty file systems and systemctl, groupadd, groupdel and getent
# replaced by stand-ins that keep their state in files, so the machine's services, groups and data
# are never touched. Usage (as root): maintainer_scripts_check.sh CONTROL_DIR
set -euo pipefail
if [ "${TRELK_IN_NAMESPACE:-}" != 1 ]; then
  exec env TRELK_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
control=$(readlink -f "$1")
mount -t tmpfs trelk-var-lib /var/lib
mount -t tmpfs trelk-run /run
state=$(mktemp -d /run/stand-ins.XXXXXX)
mkdir "$state/bin"
export STATE=$state PATH="$state/bin:$PATH"

cat >"$state/bin/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>"$STATE/calls"
command=""
for a in "$@"; do case $a in --*) ;; *) [ -n "$command" ] || command=$a ;; esac; done
case $command in
  enable) touch "$STATE/enabled" ;;
  disable) rm -f "$STATE/enabled" ;;
  start | restart) touch "$STATE/active" ;;
  stop) rm -f "$STATE/active" ;;
  is-enabled) [ -e "$STATE/enabled" ] ;;
  is-active) [ -e "$STATE/active" ] ;;
esac
EOF
cat >"$state/bin/groupadd" <<'EOF'
#!/bin/sh
echo "groupadd $*" >>"$STATE/calls"
touch "$STATE/group"
EOF
cat >"$state/bin/groupdel" <<'EOF'
#!/bin/sh
echo "groupdel $*" >>"$STATE/calls"
rm -f "$STATE/group"
EOF
cat >"$state/bin/getent" <<'EOF'
#!/bin/sh
[ "$1 $2" = "group trelk" ] && [ -e "$STATE/group" ]
EOF
chmod +x "$state/bin/"*

failures=0
# step NAME EXPECTED-CALLS SCRIPT ARGS...: runs one script and compares the calls it made.
step() {
  local name=$1 expected=$2
  shift 2
  : >"$state/calls"
  "$control/$1" "${@:2}" || {
    echo "FAIL: $name: $1 exited $?" >&2
    failures=$((failures + 1))
  }
  local calls
  calls=$(paste -sd';' "$state/calls")
  if [ "$calls" != "$expected" ]; then
    echo "FAIL: $name: called '$calls', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
}
check() {
  if ! eval "$2"; then
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
  fi
}
unit=trelk-tunneld.service

# Without a running systemd the helper is only enabled, for the next boot.
step "first install without systemd" "groupadd --system trelk;systemctl enable $unit" postinst configure ""
rm -f "$state/enabled" "$state/group"

mkdir -p /run/systemd/system
step "first install" \
  "groupadd --system trelk;systemctl enable $unit;systemctl daemon-reload;systemctl is-enabled --quiet $unit;systemctl start $unit" \
  postinst configure ""
check "the group exists after installation" '[ -e "$state/group" ]'
check "the helper runs after installation" '[ -e "$state/active" ]'
mkdir -p /var/lib/trelk-tunneld && touch /var/lib/trelk-tunneld/saved

step "upgrade: the old package leaves it running" "" prerm upgrade 0.2
step "upgrade: the new package restarts it" \
  "systemctl daemon-reload;systemctl is-active --quiet $unit;systemctl restart $unit" postinst configure 0.1

rm -f "$state/enabled" "$state/active"
step "upgrade after the administrator turned it off" \
  "systemctl daemon-reload;systemctl is-active --quiet $unit;systemctl is-enabled --quiet $unit" \
  postinst configure 0.1
check "a turned-off helper stays off" '[ ! -e "$state/enabled" ] && [ ! -e "$state/active" ]'

touch "$state/enabled" "$state/active"
step "removal" "systemctl stop $unit;systemctl is-enabled --quiet $unit;systemctl disable $unit" prerm remove
step "removal, after the files" "systemctl daemon-reload" postrm remove
check "removal keeps the saved configurations and the group" \
  '[ -e /var/lib/trelk-tunneld/saved ] && [ -e "$state/group" ]'

step "installation again brings the helper back" \
  "systemctl enable $unit;systemctl daemon-reload;systemctl is-active --quiet $unit;systemctl is-enabled --quiet $unit;systemctl start $unit" \
  postinst configure 0.1
check "the helper runs again" '[ -e "$state/active" ]'

step "removal before the purge" "systemctl stop $unit;systemctl is-enabled --quiet $unit;systemctl disable $unit" \
  prerm remove
step "purge" "groupdel trelk;systemctl daemon-reload" postrm purge
check "purge removes the saved configurations and the package's marks" \
  '[ ! -e /var/lib/trelk-tunneld ] && [ ! -e /var/lib/trelk-proxy ]'
check "purge removes the group" '[ ! -e "$state/group" ]'

[ "$failures" -eq 0 ]
