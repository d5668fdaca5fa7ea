#!/usr/bin/env bash
# scripts/run where it cannot start the app: each case must end with status 1 and one line on
# standard error that says why, before anything is installed or built.
set -uo pipefail
run=$(realpath "$1")

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED-LINE-PART COMMAND...: runs COMMAND with a build folder that must stay absent.
check() {
  local name=$1 expected=$2
  shift 2
  rm -rf "$work/build"
  "$@" >"$work/stdout" 2>"$work/stderr"
  local status=$?
  local problems=()
  [ "$status" -eq 1 ] || problems+=("status $status, not 1")
  [ ! -s "$work/stdout" ] || problems+=("standard output not empty")
  [ "$(wc -l <"$work/stderr")" -eq 1 ] || problems+=("not one line on standard error")
  grep -q -- "$expected" "$work/stderr" || problems+=("no \"$expected\"")
  [ ! -e "$work/build" ] || problems+=("it built before it gave up")
  if [ ${#problems[@]} -gt 0 ]; then
    echo "FAIL [$name]: ${problems[*]}"
    sed 's/^/    stderr: /' "$work/stderr"
    failures=$((failures + 1))
  fi
}

plain=(env -u DISPLAY -u WAYLAND_DISPLAY -u SUDO_USER "TRELK_RUN_BUILD_DIR=$work/build")
check "no display" "^scripts/run: no display: " "${plain[@]}" "$run"
# Under sudo the session is the user's: one without any graphical process has none.
check "no display of the sudo user" "^scripts/run: no display: run it from nobody's desktop session" \
  "${plain[@]}" SUDO_USER=nobody "$run"
check "arguments" "^scripts/run: takes no arguments" "${plain[@]}" DISPLAY=:99 "$run" CONFIG

# Not root and no helper to reach: it cannot start one.
if [ "$(id -u)" -eq 0 ] && setpriv --reuid=nobody --regid=nogroup --clear-groups test -r "$run"; then
  check "no root for the helper" "^scripts/run: the tunnel helper does not run and starting it needs root" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "${plain[@]}" DISPLAY=:99 \
    "TRELK_TUNNELD_SOCKET=$work/none.sock" "$run"
else
  echo "skipped [no root for the helper]: needs root and a script that nobody can read"
fi

[ "$failures" -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
