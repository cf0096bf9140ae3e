#!/usr/bin/env bash
# Runs a command beside a private systemd user manager, for the service tests.
#
#   tests/service/user-manager.sh COMMAND [ARGUMENTS...]
#
# The manager runs in a private mount namespace, in a control group of its own, so that it can
# neither see nor move the machine's other processes: this machine's PID 1 is not systemd, and a
# user manager started the plain way would take the root control group over. COMMAND runs inside
# the same mount namespace with MVS5_SERVICE_SCOPE=user, XDG_RUNTIME_DIR and HOME pointing at the
# manager, and MVS5_TEST_MANAGER_LOG naming the file that takes the services' output; its exit
# status is this script's. Everything is removed afterwards. Needs root; exits 77 (skipped)
# without it.
set -euo pipefail

# Listing a test program's cases needs no manager.
for argument in "$@"; do
  if [ "$argument" = --gtest_list_tests ]; then exec "$@"; fi
done

if [ "$(id -u)" -ne 0 ]; then
  echo "user-manager.sh: needs root (mounts and control groups); skipped" >&2
  exit 77
fi

T=$(mktemp -d /tmp/mvs5-manager.XXXXXX)
chmod 755 "$T"
mkdir -m 700 "$T/runtime"
mkdir -m 700 "$T/home"
: > "$T/console"
name="mvs5-manager-$$-$RANDOM"
if [ -d /sys/fs/cgroup/unified ]; then cgroot=/sys/fs/cgroup/unified; else cgroot=/sys/fs/cgroup; fi
group="$cgroot/$name"
manager=""

teardown() {
  set +e
  if [ -n "$manager" ]; then
    kill -TERM "$manager" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$manager" 2>/dev/null || break; sleep 0.1; done
  fi
  # Whatever is left in the manager's groups (the manager itself if it hung, stray services).
  if [ -d "$group" ]; then
    for _ in $(seq 1 50); do
      procs=$(find "$group" -name cgroup.procs -exec cat {} + 2>/dev/null)
      [ -z "$procs" ] && break
      kill -KILL $procs 2>/dev/null
      sleep 0.1
    done
    find "$group" -depth -type d -exec rmdir {} \; 2>/dev/null
  fi
  rm -rf "$T"
}
trap teardown EXIT

mkdir "$group"
env_vars=(XDG_RUNTIME_DIR="$T/runtime" HOME="$T/home" PATH="$PATH")

# The manager's shell joins the new group first, so that systemd starts inside it and takes it as
# its own; then it gets its own /run/systemd, a unified cgroup mount, and a console to log to.
(
  echo "$BASHPID" > "$group/cgroup.procs"
  exec unshare --mount --propagation private /usr/bin/env -i "${env_vars[@]}" T="$T" bash -c '
    set -e
    mount -t tmpfs -o mode=0755,size=64m mvs5-manager /run/systemd
    mkdir -p /run/systemd/system /run/systemd/user.conf.d
    # The nodes a system manager provides and sandboxed services bind over what they hide.
    mkdir -m 0755 /run/systemd/inaccessible
    touch /run/systemd/inaccessible/reg
    mkdir /run/systemd/inaccessible/dir
    mkfifo /run/systemd/inaccessible/fifo
    mknod /run/systemd/inaccessible/chr c 0 0
    mknod /run/systemd/inaccessible/blk b 0 0
    chmod 0000 /run/systemd/inaccessible/*
    # Services write to the manager output. LeakSanitizer, in the sanitizer builds, needs
    # ptrace, which the sandbox of the service forbids; every other test looks for leaks.
    printf "[Manager]\nDefaultStandardOutput=inherit\nDefaultStandardError=inherit\n%s\n" \
      "DefaultEnvironment=ASAN_OPTIONS=detect_leaks=0" > /run/systemd/user.conf.d/mvs5-tests.conf
    mount -t cgroup2 cgroup2 /sys/fs/cgroup
    mount --bind "$T/console" /dev/console
    exec /usr/lib/systemd/systemd --user
  '
) > "$T/manager.log" 2>&1 &
manager=$!

inside() { nsenter --target "$manager" --mount env "${env_vars[@]}" MVS5_SERVICE_SCOPE=user "$@"; }

state=""
for _ in $(seq 1 200); do
  state=$(inside systemctl --user is-system-running 2>/dev/null || true)
  case "$state" in running|degraded) break ;; esac
  if ! kill -0 "$manager" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ "$state" != running ] && [ "$state" != degraded ]; then
  echo "user-manager.sh: the user manager did not come up (state '$state')" >&2
  cat "$T/manager.log" "$T/console" >&2 || true
  exit 1
fi

set +e
inside MVS5_TEST_MANAGER_LOG="$T/manager.log" "$@"
status=$?
set -e
exit $status
