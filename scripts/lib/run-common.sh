# shellcheck shell=bash
# Shared by scripts/run, scripts/figures and scripts/soak (sourced, from the
# repository's top directory): a network namespace of the run's own, the
# Release build, the program's own directories and settings, an X server of
# its own when there is no display, the test host, and the helpers that read
# the program's log and type keys into its window. The caller names itself in
# qv_name (for messages) before sourcing.
# shellcheck disable=SC2154 # qv_name is the caller's

# The test host reports a made-up LAN address and MAC, and the program wakes
# a host it knows by broadcasts: they must not leave this machine. As root
# the run gets a network namespace of its own (loopback only), unless the
# display is reached over the network. Call with the script and its
# arguments; it execs the script again inside the namespace.
qv_enter_namespace() {
  if [ -z "${QV_RUN_IN_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
    [[ "${DISPLAY:-}" != ?*:* ]]; then
    export QV_RUN_IN_NAMESPACE=1
    exec unshare --net -- "$@"
  fi
  if [ -n "${QV_RUN_IN_NAMESPACE:-}" ]; then
    ip link set lo up
  fi
}

qv_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$qv_name: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
  done
}

# Builds the program and the test host (Release); sets program, testhost and
# clips. Extra arguments go to the build tool (e.g. -j4).
qv_build() {
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quorvalen-ccache}"
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_TOOLS=ON >/dev/null
  cmake --build "$build" --target quorvalen qvtesthost "$@"
  program="$PWD/$build/app/quorvalen"
  testhost="$PWD/$build/tests/host/qvtesthost"
  clips="$PWD/$build/run/clips"
  mkdir -p "$clips"
}

# Ends the test host (closing its stdin), if one runs.
qv_stop_host() {
  if [ -n "${host:-}" ]; then
    echo quit >&3 2>/dev/null || true
    exec 3>&-
    wait "$host" 2>/dev/null || true
    host=""
  fi
}

# The run's temporary directory ($work) and its removal on exit, after the
# test host, the X server and whatever the caller's qv_cleanup_extra ends.
qv_make_work() {
  work=$(mktemp -d "/tmp/quorvalen-$qv_name-XXXXXX")
  host=""
  xvfb=""
  trap qv_cleanup EXIT
}

qv_cleanup() {
  if declare -F qv_cleanup_extra >/dev/null; then
    qv_cleanup_extra || true
  fi
  qv_stop_host
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# The program's own directories; nothing it contacts by itself leaves the
# machine (no update, compatibility or mapping server, no connection test,
# no mDNS, no rich presence).
qv_program_dirs() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  config="$XDG_CONFIG_HOME/Quorvalen Game Streaming Project"
  mkdir -p "$config"
  cat >"$config/Quorvalen.conf" <<'CONF'
[General]
updateserver=https://127.0.0.1:1
compatserver=https://127.0.0.1:1
mappingserver=https://127.0.0.1:1
connectivitytestserver=127.0.0.1
connectivitytestport=1
stunserver=127.0.0.1
stunport=1
mdns=false
richpresence=false
CONF
}

# An X server of our own when there is no display; its screen size is the
# first argument (default 1280x720), further arguments go to Xvfb.
qv_start_xvfb() {
  local screen=${1:-1280x720}
  shift || true
  if [ -z "${DISPLAY:-}" ]; then
    command -v Xvfb >/dev/null || { echo "$qv_name: no DISPLAY and no Xvfb (scripts/install-deps installs it)" >&2; exit 1; }
    Xvfb -displayfd 5 -screen 0 "${screen}x24" -nolisten tcp "$@" 5>"$work/display" 2>/dev/null &
    xvfb=$!
    for _ in $(seq 1 300); do
      [ -s "$work/display" ] && break
      kill -0 "$xvfb" 2>/dev/null || { echo "$qv_name: Xvfb did not start" >&2; exit 1; }
      sleep 0.1
    done
    [ -s "$work/display" ] || { echo "$qv_name: Xvfb did not get ready" >&2; exit 1; }
    DISPLAY=":$(head -n1 "$work/display")"
    export DISPLAY
    # No sound card behind an X server of our own either.
    export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
  fi
}

# The test host, with a PIN of this run's; its reports go to $work/host.out
# and its commands through file descriptor 3. Arguments go to the host. Sets
# host, pin and address.
qv_start_host() {
  pin=$(printf '%04d' $((RANDOM % 10000)))
  rm -f "$work/host.in"
  mkfifo "$work/host.in"
  "$testhost" --pin "$pin" --cache-dir "$clips" "$@" <"$work/host.in" >"$work/host.out" &
  host=$!
  # Holds the host's stdin open; closing it ends the host.
  exec 3>"$work/host.in"
  local port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^READY http=\([0-9]*\) .*/\1/p' "$work/host.out" | head -n1)
    [ -n "$port" ] && break
    kill -0 "$host" 2>/dev/null || { echo "$qv_name: the test host did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$port" ] || { echo "$qv_name: the test host did not get ready" >&2; exit 1; }
  address="127.0.0.1:$port"
}

# The run's log file, which the program names first thing on stderr.
log_of() {
  sed -n 's/^Redirecting log output to //p' "$1" | head -n1
}

# Waits until the run's log holds the text (a regular expression); false
# when the program ended first or after two minutes.
wait_for_log() {
  local pid=$1 err=$2 text=$3 log
  for _ in $(seq 1 1200); do
    log=$(log_of "$err")
    if [ -n "$log" ] && grep -q -- "$text" "$log" 2>/dev/null; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Types keys into the program's visible window until it has ended (a key
# typed while a dialog is still opening is lost).
press_until_exit() {
  local pid=$1 keys=$2 window
  for _ in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || return 0
    window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -n1 || true)
    if [ -n "$window" ]; then
      xdotool windowfocus --sync "$window" 2>/dev/null || true
      xdotool key "$keys" 2>/dev/null || true
    fi
    for _ in $(seq 1 20); do
      kill -0 "$pid" 2>/dev/null || return 0
      sleep 0.1
    done
  done
  return 1
}

# Pairs the program with the test host by its PIN (Return on the success
# dialog); the program's stderr goes to the file given. Returns the
# program's exit status.
qv_pair() {
  local err=$1 pid
  "$program" pair "$address" --pin "$pin" 2>"$err" &
  pid=$!
  if wait_for_log "$pid" "$err" "Pairing completed successfully"; then
    press_until_exit "$pid" Return || true
  fi
  wait "$pid"
}

# Waits until the test host has reported this many streams (STREAM lines;
# default 1) or the program ends; false when none started.
qv_wait_streaming() {
  local pid=$1 count=${2:-1}
  for _ in $(seq 1 1200); do
    [ "$(grep -c '^STREAM ' "$work/host.out")" -ge "$count" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
