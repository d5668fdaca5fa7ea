#!/usr/bin/env bash
# scripts/setup against stand-ins of the package tools. Each case runs in a mount namespace of its
# own whose /usr/sbin and /etc/init.d are empty folders, so the machine's own service policy and
# services are neither read nor touched.
set -uo pipefail
setup=$(realpath "$1")

if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "skipped: needs root and a mount namespace"
  exit 77
fi

work=$(mktemp -d)
trap 'kill "${user_daemon:-}" 2>/dev/null; rm -rf "$work"' EXIT
stubs=$work/bin
mkdir -p "$stubs"

# dpkg-query reports the packages named in $work/missing as not installed, every other as installed.
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
if grep -qx "$last" "$WORK/missing"; then echo "unknown ok not-installed"; else echo "install ok installed"; fi
STUB
# apt-get notes its call and, on install, what the service policy answers at that moment.
cat >"$stubs/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $1" >>"$WORK/log"
if [ "$1" = install ]; then
  if [ -x /usr/sbin/policy-rc.d ]; then /usr/sbin/policy-rc.d; echo "policy $?" >>"$WORK/log"; else echo "no policy" >>"$WORK/log"; fi
  exit "$(cat "$WORK/install-status")"
fi
STUB
cat >"$stubs/systemctl" <<'STUB'
#!/bin/sh
echo "systemctl $*" >>"$WORK/log"
STUB
cat >"$work/service" <<'STUB'
#!/bin/sh
echo "service $(basename "$0") $*" >>"$WORK/log"
STUB
chmod +x "$stubs"/* "$work/service"

failures=0
fail() {
  echo "FAIL [$name]: $*"
  [ -f "$work/log" ] && sed 's/^/    log: /' "$work/log"
  sed 's/^/    stderr: /' "$work/stderr"
  failures=$((failures + 1))
}

# Runs setup in a namespace of its own; $1 is the image's policy file ("" for none). Leaves the
# status in $status and the policy file's content after the run in $work/policy-after.
run_setup() {
  rm -f "$work/log" "$work/policy-after"
  WORK=$work PATH="$stubs:$PATH" unshare --mount --propagation private bash -c '
    mount -t tmpfs tmpfs /usr/sbin && mount -t tmpfs tmpfs /etc/init.d || exit 90
    for s in danted stunnel4; do cp "$WORK/service" "/etc/init.d/$s"; done
    if [ -n "$1" ]; then printf "%s" "$1" >/usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; fi
    "$2" >"$WORK/stdout" 2>"$WORK/stderr"
    status=$?
    if [ -e /usr/sbin/policy-rc.d ]; then cat /usr/sbin/policy-rc.d >"$WORK/policy-after"; fi
    exit $status' _ "$1" "$setup"
  status=$?
}

image_policy=$'#!/bin/sh\n# the image\'s own\nexit 101\n'

# name | missing packages | the image's policy | apt-get install's status
cases=(
  "nothing missing||none|0"
  "the image ships a policy|jq|image|0"
  "no policy: one for the install only|jq|none|0"
  "the install fails|jq microsocks|none|100"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name missing policy install_status <<<"$row"
  tr ' ' '\n' <<<"$missing" | sed '/^$/d' >"$work/missing"
  echo "$install_status" >"$work/install-status"
  given=""
  [ "$policy" = image ] && given=$image_policy
  run_setup "$given"

  case "$name" in
    "nothing missing")
      [ "$status" -eq 0 ] || fail "status $status"
      [ ! -f "$work/log" ] || fail "apt-get ran with nothing missing"
      ;;
    "the image ships a policy")
      [ "$status" -eq 0 ] || fail "status $status"
      grep -qx "policy 101" "$work/log" || fail "the install ran without the image's policy"
      [ "$(cat "$work/policy-after" 2>/dev/null)" = "${image_policy%$'\n'}" ] || fail "the image's policy changed"
      ;;
    "no policy: one for the install only")
      [ "$status" -eq 0 ] || fail "status $status"
      grep -qx "policy 101" "$work/log" || fail "the install ran without a policy refusing service starts"
      [ ! -f "$work/policy-after" ] || fail "the policy made for the install stayed"
      ;;
    "the install fails")
      [ "$status" -ne 0 ] || fail "a failed install reported success"
      [ "$(wc -l <"$work/stderr")" -eq 1 ] || fail "not one line on standard error"
      grep -qx "scripts/setup: apt-get install of jq microsocks failed (status 100)" "$work/stderr" \
        || fail "the line does not say what failed"
      [ ! -f "$work/policy-after" ] || fail "the policy made for the install stayed"
      ;;
  esac
done

# A dante server that the user runs stays up; only the service of the package installed now is
# stopped, and no other.
name="services"
cp "$(command -v sleep)" "$stubs/danted"
"$stubs/danted" 300 &
user_daemon=$!
printf 'dante-server\njq\n' >"$work/missing"
echo 0 >"$work/install-status"
run_setup ""
[ "$status" -eq 0 ] || fail "status $status"
kill -0 "$user_daemon" 2>/dev/null || fail "the user's own danted was stopped"
grep -qE "^(systemctl disable --now danted|service danted stop)$" "$work/log" || fail "the new danted service was not stopped"
if grep -q stunnel4 "$work/log"; then fail "a service of a package installed before was touched"; fi

[ "$failures" -eq 0 ] && echo "all setup cases passed"
exit $((failures > 0))
