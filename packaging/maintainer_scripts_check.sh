#!/usr/bin/env bash
# Runs a package's maintainer scripts through a package's life (install, upgrades, an administrator's
# choice, removal, reinstallation, purge, a policy-rc.d that refuses) and checks what each step did.
# The scripts work through Debian's own deb-systemd-helper and deb-systemd-invoke; only systemctl,
# groupadd, groupdel and getent are replaced by stand-ins that keep their state in files. It runs in
# a mount namespace of its own, with /var/lib, /run, /etc/systemd/system and the units' folder on
# empty file systems and /etc and /usr as overlays whose changes stay in memory, so the machine's
# services, groups, policy and data are never touched.
# Usage (as root): maintainer_scripts_check.sh CONTROL_DIR UNIT_FILE
set -euo pipefail
if [ "${TRELK_IN_NAMESPACE:-}" != 1 ]; then
  exec env TRELK_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
control=$(readlink -f "$1")
unit_file=$(readlink -f "$2")
unit=$(basename "$unit_file")
package=$(sed -n 's/^Package: //p' "$control/control")
mount -t tmpfs trelk-var-lib /var/lib
mount -t tmpfs trelk-run /run
for tree in etc usr; do
  mkdir -p "/run/overlay/$tree/changes" "/run/overlay/$tree/work"
  mount -t overlay "trelk-$tree" \
    -o "lowerdir=/$tree,upperdir=/run/overlay/$tree/changes,workdir=/run/overlay/$tree/work" "/$tree" || {
    echo "FAIL: could not lay an overlay over /$tree" >&2
    exit 1
  }
done
mkdir -p /etc/systemd/system /usr/lib/systemd/system
mount -t tmpfs trelk-units-enabled /etc/systemd/system
mount -t tmpfs trelk-units /usr/lib/systemd/system
cp "$unit_file" /usr/lib/systemd/system/
state=$(mktemp -d /run/stand-ins.XXXXXX)
mkdir "$state/bin"
export STATE=$state PATH="$state/bin:$PATH"
wants=/etc/systemd/system/multi-user.target.wants/$unit

# systemctl as the scripts and Debian's helpers use it: enabled is the unit's link in the target's
# wants folder, masked its link to /dev/null, running a file. What changes the system is recorded.
cat >"$state/bin/systemctl" <<'EOF'
#!/bin/sh
command="" unit=""
for a in "$@"; do
  case $a in
    -*) ;;
    *) if [ -z "$command" ]; then command=$a; elif [ -z "$unit" ]; then unit=$a; fi ;;
  esac
done
wants=/etc/systemd/system/multi-user.target.wants/$unit
masked() { [ "$(readlink "/etc/systemd/system/$unit")" = /dev/null ]; }
case $command in
  daemon-reload | start | restart | stop) echo "systemctl $command${unit:+ $unit}" >>"$STATE/calls" ;;
esac
case $command in
  preset | enable) mkdir -p "${wants%/*}" && ln -sf "/lib/systemd/system/$unit" "$wants" ;;
  disable) rm -f "$wants" ;;
  start | restart) ! masked && touch "$STATE/active" ;;
  stop) rm -f "$STATE/active" ;;
  is-enabled)
    if masked; then echo masked && exit 1; fi
    if [ -L "$wants" ]; then echo enabled; else echo disabled && exit 1; fi
    ;;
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
# The machine's policy for starting services: allows, unless told to refuse.
cat >/usr/sbin/policy-rc.d <<'EOF'
#!/bin/sh
[ ! -e "$STATE/refuse" ] || exit 101
EOF
chmod +x "$state/bin/"* /usr/sbin/policy-rc.d

failures=0
# step NAME EXPECTED-CALLS SCRIPT ARGS...: runs one script and compares the calls it made (a repeated
# call counted once: Debian's helper reloads systemd too where it changed links).
step() {
  local name=$1 expected=$2
  shift 2
  : >"$state/calls"
  # As dpkg runs them: Debian's helpers act only for a package's scripts.
  DPKG_MAINTSCRIPT_PACKAGE=$package DPKG_MAINTSCRIPT_NAME=$1 "$control/$1" "${@:2}" || {
    echo "FAIL: $name: $1 exited $?" >&2
    failures=$((failures + 1))
  }
  local calls
  calls=$(uniq "$state/calls" | paste -sd';')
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
# A machine on which the package was never installed.
fresh() {
  rm -rf /var/lib/systemd /etc/systemd/system/* "$state/group" "$state/active" "$state/refuse"
}
enabled() { [ -L "$wants" ]; }
masked() { [ "$(readlink "/etc/systemd/system/$unit")" = /dev/null ]; }
running() { [ -e "$state/active" ]; }

# Without a running systemd the helper is only enabled, for the next boot.
step "first install without systemd" "groupadd --system trelk" postinst configure ""
check "the helper is enabled for the next boot" 'enabled && ! running'
fresh

mkdir -p /run/systemd/system
# Under a policy-rc.d that refuses (as in containers and chroots), nothing is started: the helper is
# enabled only; an upgrade does not restart it, and a removal does not stop what runs.
touch "$state/refuse"
step "first install under a refusing policy" "groupadd --system trelk;systemctl daemon-reload" \
  postinst configure ""
check "under a refusing policy the helper is enabled and not started" 'enabled && ! running'
touch "$state/active"
step "upgrade under a refusing policy" "systemctl daemon-reload" postinst configure 0.1
step "removal under a refusing policy" "" prerm remove
fresh

step "first install" "groupadd --system trelk;systemctl daemon-reload;systemctl start $unit" \
  postinst configure ""
check "the group exists after installation" '[ -e "$state/group" ]'
check "the helper is enabled and runs after installation" 'enabled && running'
mkdir -p /var/lib/trelk-tunneld && touch /var/lib/trelk-tunneld/saved

step "upgrade: the old package leaves it running" "" prerm upgrade 0.2
step "upgrade: the new package restarts it" "systemctl daemon-reload;systemctl restart $unit" \
  postinst configure 0.1
check "the helper runs after the upgrade" 'enabled && running'

systemctl disable "$unit" && systemctl stop "$unit"
step "upgrade after the administrator turned it off" "systemctl daemon-reload" postinst configure 0.1
check "a turned-off helper stays off" '! enabled && ! running'

systemctl enable "$unit" && systemctl start "$unit"
step "removal" "systemctl stop $unit" prerm remove
step "removal, after the files" "systemctl daemon-reload" postrm remove
check "removal stops and masks the helper" '! running && masked'
check "removal keeps the saved configurations and the group" \
  '[ -e /var/lib/trelk-tunneld/saved ] && [ -e "$state/group" ]'

step "installation again brings the helper back" "systemctl daemon-reload;systemctl restart $unit" \
  postinst configure 0.1
check "the helper runs again" 'enabled && running && ! masked'

step "removal before the purge" "systemctl stop $unit" prerm remove
step "removal before the purge, after the files" "systemctl daemon-reload" postrm remove
step "purge" "systemctl daemon-reload;groupdel trelk" postrm purge
check "purge removes the saved configurations" '[ ! -e /var/lib/trelk-tunneld ]'
check "purge removes the helper's enabling, its mask and their record" \
  '! enabled && ! masked && [ -z "$(ls -A /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null)" ]'
check "purge removes the group" '[ ! -e "$state/group" ]'

[ "$failures" -eq 0 ]
