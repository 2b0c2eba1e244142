# Queue managers for the staying-power scripts (tests/soak, tests/fault,
# bench/run): a fresh KX_HOME, queue managers on free ports, and cleanup of
# everything started, on every exit path. Source it from bash:
#
#   . tests/soak/qm.sh
#   zeph_tools BUILD_DIR       # ZEPH_KXQM, ZEPH_KXSC, ZEPH_REGINA, ZEPH_ADDONS
#   qm_home                    # export KX_HOME=<fresh temporary directory>
#                              # (and KX_KNOWN_SERVERS in it)
#   qm_up NAME [OPTION...]     # create + qm_user + start --port 0 [OPTION...];
#                              # QM_PORT=<its port>
#   qm_user NAME               # NAME's user; exports KXUSER and KXPASSWORD
#   qm_pid NAME / qm_port NAME # the running queue manager's pid and port
#   qm_kill NAME               # SIGKILL the queue manager process
#   qm_restart NAME            # kxqm start again (after a kill)
#   kxsc_bind NAME <<< 'CMD'   # kxsc over the bindings
#   (background jobs: start them under timeout(1); cleanup TERMs them)
#   rexx_env                   # environment for regina runs; REGINA_RUN
#
# At exit every started queue manager is stopped (then killed if still
# there), every background job still running ended, and KX_HOME removed.

_qm_names=()

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Reads the tool paths the build wrote (tests/soak/CMakeLists.txt).
zeph_tools() {
  local build=$1
  [ -f "$build/zeph_tools.sh" ] ||
    die "$build/zeph_tools.sh missing: configure and build $build first"
  # shellcheck disable=SC1091
  . "$build/zeph_tools.sh"
  [ -n "${ZEPH_KXQM:-}" ] && [ -x "$ZEPH_KXQM" ] ||
    die "kxqm not built in $build"
  [ -n "${ZEPH_KXSC:-}" ] && [ -x "$ZEPH_KXSC" ] ||
    die "kxsc not built in $build"
}

# REGINA_RUN: the command that runs a REXX program (an array), with the
# sanitizer runtimes preloaded into regina alone when the package was built
# with sanitizers (ZEPH_REXX_PRELOAD, or else the runtimes the build names).
rexx_env() {
  local preload=${ZEPH_REXX_PRELOAD:-${ZEPH_REXX_PRELOAD_BUILT:-}}
  REGINA_RUN=("$ZEPH_REGINA")
  if [ -n "$preload" ]; then
    REGINA_RUN=(env "LD_PRELOAD=$preload" "$ZEPH_REGINA")
  fi
  export REGINA_ADDON_DIR=$ZEPH_ADDONS
  export REGINA_OPTIONS=NOEXT_COMMANDS_AS_FUNCS
  export LD_LIBRARY_PATH=$ZEPH_ADDONS${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
}

qm_home() {
  KX_HOME=$(mktemp -d "${TMPDIR:-/tmp}/zeph_qm_XXXXXX")
  export KX_HOME
  # The salts the client remembers go with these queue managers: their
  # ports are used again by later runs, with other salts.
  export KX_KNOWN_SERVERS=$KX_HOME/known_servers
  trap _qm_cleanup EXIT
  trap 'exit 130' INT TERM
}

qm_dir() { echo "$KX_HOME/qmgrs/$1"; }

# The pid of the running queue manager NAME, from the pid file in its
# directory; empty when there is none.
qm_pid() {
  local dir file
  dir=$(qm_dir "$1")
  for file in "$dir/pid" "$dir/qmgr.pid" "$dir"/*.pid; do
    if [ -f "$file" ]; then
      tr -dc '0-9' <"$file"
      return 0
    fi
  done
}

# The TCP port the queue manager NAME listens on, from its port file.
qm_port() {
  local dir file
  dir=$(qm_dir "$1")
  for file in "$dir/port" "$dir/listener.port" "$dir"/*port*; do
    if [ -f "$file" ]; then
      tr -dc '0-9' <"$file"
      return 0
    fi
  done
}

qm_up() {
  local name=$1
  shift
  "$ZEPH_KXQM" create "$name" >/dev/null || die "kxqm create $name failed"
  _qm_names+=("$name")
  qm_user "$name"
  "$ZEPH_KXQM" start "$name" --port 0 "$@" >/dev/null || die "kxqm start $name failed"
  QM_PORT=$(qm_port "$name")
  [ -n "$QM_PORT" ] || die "no listener port recorded for $name"
}

# Gives the queue manager NAME the user this script's clients connect as
# over TCP (role admin), and exports KXUSER and KXPASSWORD for them: a
# random password, made once per script and given to every queue manager.
# A kxqm of a build before queue managers had users (bench/compare's old
# side) has no user command, and its queue manager asks for none.
qm_user() {
  "$ZEPH_KXQM" user list "$1" >/dev/null 2>&1 || return 0
  if [ -z "${_qm_password:-}" ]; then
    _qm_password=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
    [ -n "$_qm_password" ] || die "cannot make a password"
    export KXUSER=zephtest KXPASSWORD=$_qm_password
  fi
  printf '%s\n' "$KXPASSWORD" | "$ZEPH_KXQM" user add "$1" "$KXUSER" \
    --role admin >/dev/null || die "kxqm user add $1 failed"
}

qm_restart() {
  "$ZEPH_KXQM" start "$1" --port 0 >/dev/null || die "kxqm start $1 failed"
  QM_PORT=$(qm_port "$1")
}

qm_kill() {
  local pid
  pid=$(qm_pid "$1")
  [ -n "$pid" ] || die "no pid recorded for $1"
  _qm_is_ours "$pid" || die "pid $pid of $1 is not a queue manager of $KX_HOME"
  kill -KILL "$pid" 2>/dev/null || true
  # Wait until the process is gone, so that the next start sees it dead.
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
}

# Resident size of the queue manager NAME, KiB.
qm_rss() {
  awk '/^VmRSS:/ {print $2}' "/proc/$(qm_pid "$1")/status"
}

# Open file descriptors of the queue manager NAME.
qm_fds() {
  ls "/proc/$(qm_pid "$1")/fd" | wc -l
}

kxsc_bind() { "$ZEPH_KXSC" "$1"; }

_qm_cleanup() {
  local status=$? pid name
  # Background jobs still running are timeout(1) wrappers: TERM reaches
  # their child. (jobs -p lists only children not yet waited for, so no pid
  # of anyone else is hit.)
  local running
  running=$(jobs -p)
  for pid in $running; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $running; do
    kill -0 "$pid" 2>/dev/null && sleep 0.2 && kill -KILL "$pid" 2>/dev/null || true
  done
  for name in "${_qm_names[@]}"; do
    pid=$(qm_pid "$name")
    timeout 20 "$ZEPH_KXQM" stop "$name" --immediate >/dev/null 2>&1 || true
    # A pid file can outlive its process: kill only a process of this
    # KX_HOME, never whatever took the number over since.
    if [ -n "$pid" ] && _qm_is_ours "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "${KX_HOME:-}" ] && [ -d "$KX_HOME" ]; then rm -rf "$KX_HOME"; fi
  exit "$status"
}

# True when process PID runs with this script's KX_HOME.
_qm_is_ours() {
  { tr "\\0" "\\n" <"/proc/$1/environ"; } 2>/dev/null | grep -qxF "KX_HOME=$KX_HOME"
}
