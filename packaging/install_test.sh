#!/usr/bin/env bash
# Installs the build into a folder of its own and checks what a user's system gets: every file in its
# standard place, the desktop entry and the metadata valid, the helper's unit sound and finding its
# program, the programs finding the engine library in its private folder; then builds the Debian
# package and checks that it holds the same files with its programs stripped, that lintian finds no
# error or warning in it, and what its maintainer scripts do through a package's life.
# Usage: install_test.sh BUILD_DIR PREFIX LIBDIR HAS_APP
set -euo pipefail
build=$1 prefix=$2 libdir=$3 has_app=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/trelk-install-test.$$.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

DESTDIR="$work/root" cmake --install "$build" >"$work/install.log" || {
  cat "$work/install.log" >&2
  exit 1
}
root="$work/root$prefix"

files=(
  "libexec/trelk-tunneld"
  "lib/systemd/system/trelk-tunneld.service"
  "share/applications/net.trelk.proxy.desktop"
  "share/metainfo/net.trelk.proxy.metainfo.xml"
  "share/icons/hicolor/scalable/apps/net.trelk.proxy.svg"
  "share/icons/hicolor/symbolic/apps/net.trelk.proxy-symbolic.svg"
  "share/icons/hicolor/symbolic/apps/net.trelk.proxy-connected-symbolic.svg"
  "share/trelk-proxy/Info.json"
  "share/trelk-proxy/tunnel-helper.html"
  "share/doc/trelk-proxy/copyright"
  "share/doc/trelk-proxy/changelog.gz"
  "share/man/man8/trelk-tunneld.8.gz"
  "share/man/man8/trelk-tunnel.8.gz"
  "sbin/trelk-tunnel"
  "$libdir/trelk-proxy/libtrelk.so"
)
[ "$has_app" = 1 ] && files+=("bin/trelk-proxy" "share/man/man1/trelk-proxy.1.gz")
for ts in "$(dirname "$0")"/../app/ui/translations/trelk-proxy_*.ts; do
  [ -e "$ts" ] && files+=("share/trelk-proxy/translations/$(basename "${ts%.ts}.qm")")
done
for file in "${files[@]}"; do
  [ -f "$root/$file" ] || fail "not installed: $prefix/$file"
done

desktop-file-validate "$root/share/applications/net.trelk.proxy.desktop" || fail "desktop entry invalid"
appstreamcli validate --no-net --explain "$root/share/metainfo/net.trelk.proxy.metainfo.xml" \
  || fail "metainfo invalid"

# The unit starts the installed program on the app's socket, for the group trelk.
unit="$root/lib/systemd/system/trelk-tunneld.service"
grep -qx "ExecStart=$prefix/libexec/trelk-tunneld --socket /run/trelk-tunneld/tunneld.sock --group trelk .*" \
  "$unit" || fail "the unit does not start $prefix/libexec/trelk-tunneld on the app's socket"
if command -v systemd-analyze >/dev/null; then
  # Verified against this system's units, naming the program where the test installed it: the
  # program must be there.
  mkdir "$work/unit"
  sed "s|^ExecStart=$prefix/|ExecStart=$root/|" "$unit" >"$work/unit/trelk-tunneld.service"
  # A directive it cannot parse is only warned about: any word from it is a failure.
  if ! systemd-analyze verify "$work/unit/trelk-tunneld.service" >"$work/verify.log" 2>&1 \
    || [ -s "$work/verify.log" ]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze rejects the unit"
  fi
fi

# Installed programs find the engine library of their own tree.
programs=("$root/libexec/trelk-tunneld" "$root/sbin/trelk-tunnel")
[ "$has_app" = 1 ] && programs+=("$root/bin/trelk-proxy")
for program in "${programs[@]}"; do
  found=$(ldd "$program" | awk '$1 == "libtrelk.so" { print $3 }')
  [ "$(readlink -f "$found")" = "$(readlink -f "$root/$libdir/trelk-proxy/libtrelk.so")" ] \
    || fail "$program loads libtrelk from '${found}', not from its installed tree"
done

# The installed app starts: offscreen, in a home and on a session bus of its own, it comes up (its
# name appears on the bus) and ends with status 0 at SIGTERM.
if [ "$has_app" = 1 ]; then
  mkdir -p "$work/home"
  status=0
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$work/home" QT_QPA_PLATFORM=offscreen \
    TRELK_TUNNELD_SOCKET="$work/no-helper" dbus-run-session -- bash -c '
      "$1" >"$2/app.log" 2>&1 &
      app=$!
      for _ in $(seq 600); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:net.trelk.proxy 2>/dev/null | grep -q "boolean true"; then
          kill -TERM "$app"
          wait "$app"
          exit
        fi
        kill -0 "$app" 2>/dev/null || exit 90
        sleep 0.1
      done
      kill -KILL "$app"
      exit 91' _ "$root/bin/trelk-proxy" "$work" || status=$?
  [ "$status" = 0 ] || fail "the installed app did not come up and end at SIGTERM (status $status): $(tail -5 "$work/app.log")"
fi

# The package: the same files under the same prefix, and the scripts that set the helper up.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
package=$(find "$work/package" -maxdepth 1 -name 'trelk-proxy_*.deb' | head -1)
[ -n "$package" ] || {
  fail "no trelk-proxy package"
  exit 1
}
dpkg-deb -c "$package" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/contents"
for file in "${files[@]}"; do
  grep -qx "$prefix/$file" "$work/contents" || fail "not in the package: $prefix/$file"
done
[ "$(dpkg-deb -f "$package" Package)" = trelk-proxy ] || fail "the package is not named trelk-proxy"
version=$(dpkg-deb -f "$package" Version)
changelog=$(zcat "$root/share/doc/trelk-proxy/changelog.gz" | head -1)
[[ $changelog == "trelk-proxy ($version) "* ]] || fail "the changelog's newest entry is not $version: $changelog"

# Its programs and library are stripped; the build's keep their symbols for debugging.
mkdir "$work/unpacked"
dpkg-deb -x "$package" "$work/unpacked"
has_symbols() { readelf --section-headers --wide "$1" | grep -q ' \.symtab '; }
for file in "${programs[@]#"$root/"}" "$libdir/trelk-proxy/libtrelk.so"; do
  ! has_symbols "$work/unpacked$prefix/$file" || fail "not stripped in the package: $prefix/$file"
done
has_symbols "$build/tools/trelk-tunneld/trelk-tunneld" || fail "the build's trelk-tunneld lost its symbols"

# Debian's policy as lintian checks it: no error and no warning. Informational tags stay visible in
# the test's output.
lintian --display-info --fail-on none --tag-display-limit 0 "$package" >"$work/lintian.log" 2>&1 \
  || fail "lintian did not run: $(tail -3 "$work/lintian.log")"
grep -v '^running with root privileges' "$work/lintian.log" || true
if grep -q '^[EW]: ' "$work/lintian.log"; then
  fail "lintian finds errors or warnings in the package"
fi
dpkg-deb -e "$package" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "the package has no $script"
done
"$(dirname "$0")/maintainer_scripts_check.sh" "$work/control" "$unit" || fail "the maintainer scripts"

[ "$failures" -eq 0 ] || exit 1
echo "installed tree and package checked"
