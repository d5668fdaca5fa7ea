#!/usr/bin/env bash
# scripts/run where it cannot start the app: each case must end with status 1 and one line on
# standard error that says why, before anything is installed or built. Then, as root, the desktop
# session that it finds under sudo in stand-in sessions of a user, and what it says on the way.
set -uo pipefail
run=$(realpath "$1")

work=$(mktemp -d)
chmod 755 "$work"
standins=()
stop_standins() {
  if [ ${#standins[@]} -gt 0 ]; then
    kill "${standins[@]}" 2>/dev/null
    wait "${standins[@]}" 2>/dev/null
  fi
  standins=()
}
trap 'stop_standins; rm -rf "$work"' EXIT
failures=0

# A copy of scripts/run beside a stand-in scripts/setup, with a cmake on PATH that only says what it
# was asked and a helper socket that exists: a run goes as far as starting the app, without
# installing or building anything.
tree=$work/tree
mkdir -p "$tree/scripts" "$work/stub" "$work/app/bin" "$work/runtime-empty"
cp "$run" "$tree/scripts/run"
printf '#!/bin/sh\n' >"$tree/scripts/setup"
printf '#!/bin/sh\necho "cmake $*"\n' >"$work/stub/cmake"
# The app prints the environment that it was started with.
printf '#!/bin/sh\nenv\n' >"$work/app/bin/trelk-proxy"
chmod 755 "$tree/scripts/setup" "$work/stub/cmake" "$work/app/bin/trelk-proxy"
socket_at() { perl -MSocket -e 'socket(S, AF_UNIX, SOCK_STREAM, 0) && bind(S, pack_sockaddr_un($ARGV[0])) or die "$!\n"' "$1"; }
socket_at "$work/helper.sock"
stubbed=(env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS
  -u SUDO_USER "PATH=$work/stub:$PATH" "TRELK_RUN_BUILD_DIR=$work/build" "TRELK_TUNNELD_SOCKET=$work/helper.sock")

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
check "no session bus" "^scripts/run: no session bus in $(id -un)'s desktop session" \
  "${stubbed[@]}" DISPLAY=:99 "XDG_RUNTIME_DIR=$work/runtime-empty" "$tree/scripts/run"

# Not root and no helper to reach: it cannot start one.
if [ "$(id -u)" -eq 0 ] && setpriv --reuid=nobody --regid=nogroup --clear-groups test -r "$run"; then
  check "no root for the helper" "^scripts/run: the tunnel helper does not run and starting it needs root" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "${plain[@]}" DISPLAY=:99 \
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus" "TRELK_TUNNELD_SOCKET=$work/none.sock" "$run"
else
  echo "skipped [no root for the helper]: needs root and a script that nobody can read"
fi

# Stand-in sessions under sudo: processes of an account that runs nothing else, each with only the
# environment given (one test run at a time uses the account).
account="uucp"
exec 9>"/tmp/trelk-run-test-$account.lock"
if [ "$(id -u)" -ne 0 ] || ! id -u "$account" >/dev/null 2>&1; then
  echo "skipped [stand-in sessions]: needs root and the account $account"
elif ! flock -w 600 9 || pgrep -u "$account" >/dev/null; then
  echo "skipped [stand-in sessions]: the account $account runs processes"
else
  # standin NAME=VALUE...: a process of the account with this environment and no other.
  standin() {
    setpriv --reuid="$account" --regid="$(id -g "$account")" --clear-groups env -i "$@" sleep 600 &
    local pid=$!
    standins+=("$pid")
    for _ in $(seq 100); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != sleep ] || return 0
      sleep 0.05
    done
  }
  # session NAME EXPECTED...: scripts/run under sudo for the account, which must start the app with
  # each NAME=VALUE expected in its environment and say so, after a line per stage and the build's
  # output.
  session() {
    local name=$1
    shift
    "${stubbed[@]}" "SUDO_USER=$account" "TRELK_RUN_BUILD_DIR=$work/app" "$tree/scripts/run" \
      >"$work/stdout" 2>"$work/stderr"
    local status=$?
    local problems=()
    [ "$status" -eq 0 ] || problems+=("status $status, not 0")
    [ ! -s "$work/stderr" ] || problems+=("standard error not empty")
    for expected in "$@"; do
      grep -qxF -- "$expected" "$work/stdout" || problems+=("the app got no $expected")
    done
    for line in "^scripts/run: installing the packages" "^scripts/run: building trelk_installed in " \
      "^cmake --build $work/app -j [0-9]* --target trelk_installed\$" \
      "^scripts/run: starting trelk-proxy as $account (display :97, session bus unix:path=$work/"; do
      grep -q -- "$line" "$work/stdout" || problems+=("no line \"$line\"")
    done
    if [ ${#problems[@]} -gt 0 ]; then
      echo "FAIL [$name]: ${problems[*]}"
      sed 's/^/    stdout: /' "$work/stdout"
      sed 's/^/    stderr: /' "$work/stderr"
      failures=$((failures + 1))
    fi
    stop_standins
  }

  # A session started through dbus-launch: its bus daemon has the display but no bus, and comes first.
  standin DISPLAY=:97 "XAUTHORITY=$work/xauthority-bus-daemon"
  standin DISPLAY=:97 "XAUTHORITY=$work/xauthority" "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus" \
    XDG_CURRENT_DESKTOP=stand-in
  session "the bus only in a later process" DISPLAY=:97 "XAUTHORITY=$work/xauthority" \
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus" XDG_CURRENT_DESKTOP=stand-in
  # The bus in a process without a display; the display's processes know nothing of it.
  standin DISPLAY=:97 "XAUTHORITY=$work/xauthority"
  standin "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus-apart" "XDG_RUNTIME_DIR=$work/runtime-empty"
  session "the bus only in a later process without a display" DISPLAY=:97 "XAUTHORITY=$work/xauthority" \
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus-apart" "XDG_RUNTIME_DIR=$work/runtime-empty"
  # No process names a bus, but the user's runtime folder holds its socket.
  mkdir -p "$work/runtime"
  socket_at "$work/runtime/bus"
  standin DISPLAY=:97 "XDG_RUNTIME_DIR=$work/runtime"
  session "the bus only at \$XDG_RUNTIME_DIR/bus" DISPLAY=:97 "XDG_RUNTIME_DIR=$work/runtime" \
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/runtime/bus"
  # No bus anywhere: it says so instead of starting an app that cannot reach the keyring.
  standin DISPLAY=:97 "XDG_RUNTIME_DIR=$work/runtime-empty"
  check "no session bus of the sudo user" "^scripts/run: no session bus in $account's desktop session" \
    "${stubbed[@]}" "SUDO_USER=$account" "$tree/scripts/run"
  stop_standins
fi

# Without systemd the run starts the helper itself, for the group trelk as the package makes it,
# never for the user's primary group. Stand-ins take the system's commands, so neither the
# machine's groups nor its folders change: each records how it was called, and the helper makes
# its socket and waits to be stopped.
if [ "$(id -u)" -ne 0 ] || [ -d /run/systemd/system ]; then
  echo "skipped [helper without systemd]: needs root and a machine without systemd"
else
  nosd=$work/no-systemd
  mkdir -p "$nosd/stub" "$nosd/build/bin" "$nosd/build/tools/trelk-tunneld" "$nosd/run"
  cp "$work/app/bin/trelk-proxy" "$nosd/build/bin/"
  for command in groupadd usermod install; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$command" "$nosd" >"$nosd/stub/$command"
  done
  # getent answers for the group trelk as the case says, for everything else as itself.
  # shellcheck disable=SC2016
  printf '#!/bin/sh\n[ "$1 $2" = "group trelk" ] && exit "$(cat %s/group-status)"\nexec /usr/bin/getent "$@"\n' \
    "$nosd" >"$nosd/stub/getent"
  # shellcheck disable=SC2016
  printf '#!/bin/sh\necho "trelk-tunneld $*" >>"%s/calls"\nexec perl -MSocket -e %s "$2"\n' "$nosd" \
    "'socket(S, AF_UNIX, SOCK_STREAM, 0) && bind(S, pack_sockaddr_un(\$ARGV[0])) or die; sleep 600'" \
    >"$nosd/build/tools/trelk-tunneld/trelk-tunneld"
  chmod 755 "$nosd"/stub/* "$nosd/build/bin/trelk-proxy" "$nosd/build/tools/trelk-tunneld/trelk-tunneld"
  socket=$nosd/run/tunneld.sock
  # status of getent for the group | the calls expected, one per line
  for case in "2|groupadd --system trelk" "0|"; do
    status=${case%%|*} made=${case#*|}
    echo "$status" >"$nosd/group-status"
    rm -f "$nosd/calls" "$socket"
    env -u WAYLAND_DISPLAY -u XAUTHORITY -u XDG_RUNTIME_DIR -u SUDO_USER "PATH=$nosd/stub:$work/stub:$PATH" \
      "TRELK_RUN_BUILD_DIR=$nosd/build" "TRELK_TUNNELD_SOCKET=$socket" DISPLAY=:99 \
      "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus" "$tree/scripts/run" >"$work/stdout" 2>"$work/stderr"
    result=$?
    expected=()
    [ -z "$made" ] || expected+=("$made")
    id -nG root | tr ' ' '\n' | grep -qx trelk || expected+=("usermod --append --groups trelk -- root")
    expected+=("install -d -m 0750 -g trelk $nosd/run" "install -d -m 0700 /var/lib/trelk-tunneld"
      "trelk-tunneld --socket $socket --group trelk")
    problems=()
    [ "$result" -eq 0 ] || problems+=("status $result, not 0")
    [ "$(cat "$nosd/calls" 2>/dev/null)" = "$(printf '%s\n' "${expected[@]}")" ] || problems+=("other calls")
    if [ -n "$made" ]; then
      grep -qx "scripts/run: making the group trelk, whose members may use the tunnel helper" "$work/stdout" ||
        problems+=("no line on the group it made")
    fi
    if [ ${#problems[@]} -gt 0 ]; then
      echo "FAIL [helper without systemd, getent $status]: ${problems[*]}"
      sed 's/^/    calls: /' "$nosd/calls"
      sed 's/^/    stdout: /' "$work/stdout"
      sed 's/^/    stderr: /' "$work/stderr"
      failures=$((failures + 1))
    fi
  done
fi

[ "$failures" -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
