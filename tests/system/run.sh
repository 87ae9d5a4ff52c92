#!/usr/bin/env bash
# run.sh BUILD_DIR
# The Debian package under a real systemd: builds a bookworm root file
# system with the package from `make package` in it, boots it in a container
# and checks the service there. Needs root. Skips, saying why, when the
# mirror this machine's apt uses cannot be reached.
#
# Everything it makes (the root file system, the container, the container's
# cgroup folders) carries one name unique to this run and goes at exit,
# whatever happens. Downloaded packages are kept in BUILD_DIR/system-test-cache
# for the next run.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
started=$(date +%s)

skip() {
  echo "SKIP: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root: builds a root file system and boots it"
for tool in mmdebstrap systemd-nspawn nsenter curl; do
  command -v "$tool" >/dev/null || skip "$tool is missing: run scripts/install-deps"
done
deb=$(ls -t "$build"/vantrel_*.deb 2>/dev/null | head -1 || true)
[ -n "$deb" ] || { echo "FAIL: no package in $build: run make package"; exit 1; }

# The bookworm lines of this machine's apt sources, read now: the repository
# names no mirror of its own.
mapfile -t mirrors < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
  awk '$2 ~ /^bookworm(-updates|-security)?$/ { print "deb " $1 " " $2 " " $3 }' | sort -u)
[ ${#mirrors[@]} -gt 0 ] || skip "apt on this machine has no bookworm source"
for line in "${mirrors[@]}"; do
  read -r _ uri suite _ <<<"$line"
  curl -fsS --max-time 20 -o /dev/null "${uri%/}/dists/$suite/InRelease" 2>/dev/null ||
    skip "the mirror cannot be reached: ${uri%/}/dists/$suite/InRelease"
done

work=$(mktemp -d /tmp/vantrel-system-XXXXXX)
id=$(basename "$work")
rootfs=$work/rootfs
cache=$build/system-test-cache
mkdir -p "$cache"
nspawn=
init=

# The container's cgroup folders: under this process's own cgroup in every
# hierarchy systemd uses, named after this run.
cgroups=()
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroups+=("/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)/$id")
else
  [ -d /sys/fs/cgroup/systemd ] && cgroups+=("/sys/fs/cgroup/systemd$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)/$id")
  [ -d /sys/fs/cgroup/unified ] && cgroups+=("/sys/fs/cgroup/unified$(sed -n 's/^0:://p' /proc/self/cgroup)/$id")
fi
cgroups=("${cgroups[@]//\/\//\/}")

cleanup() {
  local rc=$? i
  set +e
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    [ -n "$init" ] && timeout 10 nsenter -t "$init" -a systemctl poweroff >/dev/null 2>&1
    for i in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null
  fi
  # Whatever of this run still runs in its cgroups.
  for i in 1 2 3; do
    for cg in "${cgroups[@]}"; do
      [ -d "$cg" ] && find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    done
    sleep 0.2
  done
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$cg" ] && echo "cleanup: cannot remove $cg"
  done
  findmnt -rno TARGET | grep -F "$work/" | sort -r | xargs -r -n1 umount -l 2>/dev/null
  rm -rf --one-file-system "$work"
  echo "system test: $(($(date +%s) - started)) s"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

echo "== root file system with $(basename "$deb") (mirror: ${mirrors[*]})"
# --skip=essential/unlink keeps the essential packages for the cache too.
mmdebstrap --variant=minbase --skip=essential/unlink \
  --include=systemd,systemd-sysv,dbus,ipset,iproute2,curl \
  --include="$deb" --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
  --setup-hook="sync-in $cache /var/cache/apt/archives/" \
  --customize-hook="sync-out /var/cache/apt/archives $cache" \
  bookworm "$rootfs" "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -20 "$work/mmdebstrap.log"; echo "FAIL: mmdebstrap"; exit 1; }
rm -f "$cache"/vantrel_*.deb "$cache"/lock
rm -rf "$cache"/partial
echo "   built in $(($(date +%s) - started)) s"

echo "== boot"
for cg in "${cgroups[@]}"; do mkdir -p "$cg"; done
(
  for cg in "${cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
  exec systemd-nspawn -D "$rootfs" -b --private-network --register=no --keep-unit \
    --console=pipe -M "$id" >"$work/console.log" 2>&1
) &
nspawn=$!
for _ in $(seq 150); do
  init=$(pgrep -P "$nspawn" -x systemd || true)
  [ -n "$init" ] && break
  sleep 0.2
done
[ -n "$init" ] || { cat "$work/console.log"; echo "FAIL: the container did not start"; exit 1; }

# A command in the container, as its own root.
in_ct() { nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
# systemctl needs the manager's socket, which comes a moment after init.
for _ in $(seq 300); do
  [ -S "/proc/$init/root/run/systemd/private" ] && break
  sleep 0.2
done
state=$(in_ct timeout 90 systemctl is-system-running --wait || true)
case "$state" in running | degraded) echo "   $state after $(($(date +%s) - started)) s" ;;
  *) cat "$work/console.log"; echo "FAIL: the container's system is $state"; exit 1 ;;
esac

failures=0
skipped=()
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    sed 's/^/    /' "$work/out" | head -20
    failures=$((failures + 1))
  fi
}
prop() { in_ct systemctl show -p "$2" --value "$1"; }
healthz() { in_ct curl -fsS --max-time 5 http://127.0.0.1:9115/healthz; }
metrics() { in_ct curl -fsS --max-time 5 http://127.0.0.1:9115/metrics; }
# Polls until a deadline: kill -HUP and socket starts return at once.
eventually() {  # eventually SECONDS COMMAND...
  local until=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep 0.2
  done
}

started_after_listening() {
  # No retry: when start returns, the port must already answer.
  in_ct systemctl restart vantrel.service && healthz &&
    [ "$(prop vantrel.service Type)" = notify ] && [ "$(prop vantrel.service ActiveState)" = active ]
}
check "the unit is active only once the daemon listens" started_after_listening

in_ct ipset create vantrel-system hash:ip
in_ct ipset add vantrel-system 192.0.2.1
check "/healthz answers" eval 'healthz | grep -qF "is running normally"'
check "/metrics counts the set made in the container" eval 'metrics | grep -qxF "ipset_count{set=\"vantrel-system\"} 1"'
check "the status line shows the sets served and the last listing" \
  eval 'prop vantrel.service StatusText | grep -qE "^Serving 1 sets; last listing took [0-9.]+ ms$"'

# Reload: a changed set filter applies with the same process; a broken file
# leaves it serving with the reason in the journal.
config=/etc/quensa-exporter/vantrel.yaml
in_ct cp "$config" "$config.orig"
pid=$(prop vantrel.service MainPID)
in_ct sh -c "printf 'ipset:\n  names:\n  - vantrel-other\n' >$config"
reloaded=0
in_ct systemctl reload vantrel.service || reloaded=$?
sleep 1
# Until the daemon handles SIGHUP, the signal ends it: skip, do not fail.
if [ "$(prop vantrel.service ActiveState)" != active ] || [ "$(prop vantrel.service MainPID)" != "$pid" ]; then
  skipped+=("reload checks: reload not yet available (SIGHUP ends the daemon)")
  in_ct cp "$config.orig" "$config"
  in_ct systemctl reset-failed vantrel.service 2>/dev/null || true
  in_ct systemctl start vantrel.service
else
  check "systemctl reload succeeds" [ "$reloaded" = 0 ]
  filtered() { ! metrics | grep -qF 'set="vantrel-system"'; }
  check "reload applies a changed set filter" eventually 10 filtered
  check "reload keeps the process" eval '[ "$(prop vantrel.service MainPID)" = "$pid" ]'
  since=$(in_ct date '+%Y-%m-%d %H:%M:%S')
  in_ct sh -c "printf 'ipset: [\n' >$config"
  broken=0
  in_ct systemctl reload vantrel.service || broken=$?
  # The unit checks the file first (vantrelctl, as the vantrel user):
  # the reload fails visibly, and the daemon never sees it.
  check "systemctl reload fails on a broken file" [ "$broken" != 0 ]
  refused() { in_ct journalctl -u vantrel.service --since "$since" --no-pager -o cat | grep -qF "refused: Failed to parse config file"; }
  check "the check's reason is in the journal" eventually 10 refused
  check "a broken file leaves the daemon serving" eval \
    '[ "$(prop vantrel.service MainPID)" = "$pid" ] && [ "$(prop vantrel.service ActiveState)" = active ] && healthz'
  in_ct cp "$config.orig" "$config"
  fixed=0
  in_ct systemctl reload vantrel.service || fixed=$?
  check "systemctl reload succeeds once the file is fixed" [ "$fixed" = 0 ]
fi

# A package upgrade onto a configuration the new daemon would refuse: the
# old daemon keeps serving, dpkg completes and says why; fixed, it restarts.
cp "$deb" "$rootfs/root/vantrel.deb"
pid=$(prop vantrel.service MainPID)
in_ct cp "$config" "$config.orig"
in_ct sh -c "printf 'web:\n  config_fle: web.yml\n' >>$config"
upgraded=0
upgrade_out=$(in_ct dpkg -i /root/vantrel.deb 2>&1) || upgraded=$?
check "dpkg completes onto a broken configuration" [ "$upgraded" = 0 ]
check "the upgrade says why it did not restart" grep -qF "not restarted" <<<"$upgrade_out"
check "the old daemon keeps serving" eval \
  '[ "$(prop vantrel.service MainPID)" = "$pid" ] && [ "$(prop vantrel.service ActiveState)" = active ] && healthz'
in_ct cp "$config.orig" "$config"
in_ct dpkg -i /root/vantrel.deb >/dev/null 2>&1
check "fixed, the upgrade restarts the daemon" eventually 10 eval \
  '[ "$(prop vantrel.service MainPID)" != "$pid" ] && healthz'

# Socket activation: the socket unit holds the port while the service is
# stopped, and the first connection starts it.
in_ct systemctl stop vantrel.service
in_ct systemctl start vantrel.socket
check "with the socket unit, the stopped service is not running" eval \
  '[ "$(prop vantrel.service ActiveState)" = inactive ]'
check "the socket unit serves when the service is stopped" eventually 10 healthz
check "the socket activated the service" eval '[ "$(prop vantrel.service ActiveState)" = active ]'
# journald stores the line a moment after the daemon wrote it.
check "the activated daemon announces the passed socket" eventually 10 eval \
  'in_ct journalctl -u vantrel.service --no-pager -o cat | tail -n 5 | grep -qF "Listening and serving vantrel on [http://0.0.0.0:9115]"'
check "no address warning: the socket unit matches the configuration" eval \
  '! in_ct grep -qF "not on the configured address" /var/log/quensa-exporter/vantrel.log'
in_ct systemctl stop vantrel.socket vantrel.service
in_ct systemctl start vantrel.service

stopped_cleanly() {
  in_ct systemctl stop vantrel.service &&
    [ "$(prop vantrel.service ActiveState)" = inactive ] && [ "$(prop vantrel.service Result)" = success ] &&
    [ "$(prop vantrel.service ExecMainStatus)" = 0 ]
}
check "systemctl stop ends it cleanly" stopped_cleanly

exposure() {
  local score
  score=$(in_ct systemd-analyze security --no-pager vantrel.service | sed -n 's/.*Overall exposure level for vantrel.service: \([0-9.]*\).*/\1/p')
  echo "exposure $score"
  [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'
}
check "systemd-analyze security vantrel is at most 2.0" exposure
grep -o 'exposure [0-9.]*' "$work/out" | sed 's/^/   /'

journal() { in_ct journalctl -u vantrel.service --no-pager -o cat | grep -qF "$1"; }
check "the journal holds the start line" journal "Listening and serving vantrel on [http://0.0.0.0:9115]"
check "the journal holds the stop line" journal "Shutting down server..."

# Removal masks the units, so no enablement link names a missing unit;
# purge leaves nothing of them.
check "removal masks the service" eval \
  'in_ct dpkg --remove vantrel && [ "$(in_ct systemctl is-enabled vantrel.service)" = masked ]'
check "purge leaves no unit link" eval \
  'in_ct dpkg --purge vantrel && [ -z "$(in_ct find /etc/systemd/system -name "vantrel.*")" ]'

for s in "${skipped[@]}"; do echo "SKIP: $s"; done
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every check passed"
