#!/usr/bin/env bash
# install_cycle.sh CURRENT_DEB NEXT_DEB
# Installs the package on this machine, upgrades it to the same build at a
# higher version, removes it and purges it, checking after each step what the
# maintainer scripts did. Skips (77) when anything it would create or delete
# is already there, and removes everything it created, whatever happens.
#
# No systemd runs here. Most steps run dpkg in a private mount namespace whose
# /run holds an empty /run/systemd/system, with systemctl and
# deb-systemd-invoke replaced by stubs that log their arguments: the scripts
# then take their systemd branch and the log shows what they asked for, while
# nothing starts. One reinstall runs on the machine as it is, to see that
# branch stay silent.
set -euo pipefail
current=$1 next=$2

unit=vantrel.service
socket=vantrel.socket
wants=/etc/systemd/system/multi-user.target.wants
dsh=/var/lib/systemd/deb-systemd-helper-enabled
masked=/var/lib/systemd/deb-systemd-helper-masked
# Files and folders of this machine the cycle may create; cleaned up at exit.
leftovers=(/etc/quensa-exporter /var/log/quensa-exporter "$wants/$unit"
  "$dsh/$unit.dsh-also" "$dsh/multi-user.target.wants/$unit" "$dsh/$socket.dsh-also"
  "$masked/$unit" "$masked/$socket" /etc/systemd/system/$unit /etc/systemd/system/$socket
  /etc/systemd/system/sockets.target.wants/$socket)
# Folders the enablement may create; removed at exit when they were not here
# before and are empty.
folders=("$wants" "$dsh/multi-user.target.wants" "$dsh" "$masked")

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root: installs a package"
[ ! -d /run/systemd/system ] || skip "systemd runs on this machine: installing would start the service"
status=$(dpkg-query -W -f='${db:Status-Abbrev}' vantrel 2>/dev/null || true)
case "$status" in "" | un*) ;; *) skip "a vantrel package is on this machine ($status)" ;; esac
! getent passwd vantrel >/dev/null || skip "a user vantrel exists on this machine"
! getent group vantrel >/dev/null || skip "a group vantrel exists on this machine"
for path in "${leftovers[@]}"; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || skip "$path exists on this machine"
done
existing=()
for folder in "${folders[@]}"; do [ -d "$folder" ] && existing+=("$folder"); done

work=$(mktemp -d /tmp/vantrel-packaging-XXXXXX)
cleanup() {
  local rc=$?
  set +e
  if dpkg-query -W -f='${db:Status-Abbrev}' vantrel 2>/dev/null | grep -qv '^un'; then
    dpkg_retry dpkg --purge vantrel || echo "cleanup: dpkg --purge vantrel failed"
  fi
  if getent passwd vantrel >/dev/null; then userdel vantrel || echo "cleanup: userdel vantrel failed"; fi
  if getent group vantrel >/dev/null; then groupdel vantrel || echo "cleanup: groupdel vantrel failed"; fi
  rm -rf "${leftovers[@]}"
  for folder in "${folders[@]}"; do
    [[ " ${existing[*]} " == *" $folder "* ]] || rmdir "$folder" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# dpkg, waiting while another process (another test, apt) holds its lock.
dpkg_retry() {
  local tries=0 out rc
  while :; do
    rc=0
    out=$("$@" 2>&1) || rc=$?
    if [ "$rc" -ne 0 ] && grep -qE 'frontend lock|is locked by another' <<<"$out" && [ "$tries" -lt 120 ]; then
      tries=$((tries + 1))
      sleep 1
      continue
    fi
    printf '%s\n' "$out"
    return "$rc"
  done
}
# The stubs, and dpkg run where systemd seems to run.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$work/calls"
# Offline work on the unit files (deb-systemd-helper's preset) is real.
case " \$* " in *" --root="*) exec /usr/bin/systemctl "\$@" ;; esac
exit 0
EOF
cat >"$work/bin/deb-systemd-invoke" <<EOF
#!/bin/sh
echo "deb-systemd-invoke \$*" >>"$work/calls"
EOF
chmod 0755 "$work/bin/systemctl" "$work/bin/deb-systemd-invoke"
with_systemd() {
  : >"$work/calls"
  dpkg_retry unshare --mount --propagation private sh -ec '
    mount -t tmpfs -o mode=0755 vantrel-test /run
    mkdir -p /run/systemd/system
    PATH="$0:$PATH" exec dpkg "$@"' "$work/bin" "$@"
}

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "$@" >/dev/null 2>&1; then echo "ok: $*"; else echo "FAIL: $*"; failures=$((failures + 1)); fi
}
step() {  # step NAME COMMAND...: the step must exit 0
  echo "== $1"
  shift
  if ! "$@"; then
    echo "FAIL: dpkg exited non-zero: a maintainer script failed"
    exit 1
  fi
}
package_status() { [ "$(dpkg-query -W -f='${db:Status-Abbrev}${Version}' vantrel 2>/dev/null)" = "$1" ]; }
purged() { ! dpkg-query -W -f='${db:Status-Abbrev}' vantrel 2>/dev/null | grep -qv '^un'; }
called() { grep -qxF -- "$1" "$work/calls"; }
not_called() { ! grep -qxF -- "$1" "$work/calls"; }
no_invoke() { ! grep -q '^deb-systemd-invoke' "$work/calls"; }
no_calls() { [ ! -s "$work/calls" ]; }
owned() { [ "$(stat -c '%U:%G %a' "$1")" = "$2" ]; }
enabled() { [ "$(readlink -f "$wants/$unit")" = "$(readlink -f /lib/systemd/system/$unit)" ] && [ -e "$wants/$unit" ]; }
# Masked by the package's removal: the unit's name leads to /dev/null, so a
# link left in a .wants folder names a masked unit, not a missing file.
is_masked() { [ "$(readlink "/etc/systemd/system/$1")" = /dev/null ]; }
not_masked() { absent "/etc/systemd/system/$1"; }
man_finds_the_page() { [ "$(man -w vantrel)" = /usr/share/man/man8/vantrel.8.gz ]; }
absent() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
system_user() {
  local entry uid
  entry=$(getent passwd vantrel) || return 1
  uid=$(cut -d: -f3 <<<"$entry")
  [ "$uid" -lt 1000 ] && [ "$(cut -d: -f7 <<<"$entry")" = /usr/sbin/nologin ] && getent group vantrel
}
v1=$(dpkg-deb --field "$current" Version)
v2=$(dpkg-deb --field "$next" Version)
dpkg --compare-versions "$v2" gt "$v1" || { echo "FAIL: $v2 is not above $v1"; exit 1; }

step "install $v1" with_systemd -i "$current"
check package_status "ii $v1"
check system_user
check owned /var/log/quensa-exporter "vantrel:vantrel 755"
check test -f /etc/quensa-exporter/vantrel.yaml
check test -x /usr/bin/vantrel
check test -f /lib/systemd/system/$socket
check absent /etc/systemd/system/sockets.target.wants/$socket
check man_finds_the_page
check test -f /usr/share/doc/vantrel/copyright
check test -f /usr/share/doc/vantrel/changelog.gz
for page in README configuration metrics operations runbook; do
  check test -f /usr/share/doc/vantrel/$page.md
done
check promtool check rules /usr/share/vantrel/alerts.yml /usr/share/vantrel/rules.yml
check enabled
check called "systemctl --system daemon-reload"
check called "deb-systemd-invoke start $unit"
check /usr/bin/vantrel --help
check /usr/bin/vantrelctl version
check test -f /usr/share/man/man8/vantrelctl.8.gz
uid=$(id -u vantrel)
# What an administrator and the daemon leave behind: an edited
# configuration file and a log.
echo "# edited by the administrator" >>/etc/quensa-exporter/vantrel.yaml
echo "a log line" >/var/log/quensa-exporter/vantrel.log
chown vantrel:vantrel /var/log/quensa-exporter/vantrel.log

step "upgrade to $v2" with_systemd -i "$next"
check package_status "ii $v2"
check called "deb-systemd-invoke restart $unit"
check not_called "deb-systemd-invoke stop $unit"
check grep -qx "# edited by the administrator" /etc/quensa-exporter/vantrel.yaml
check test "$(id -u vantrel)" = "$uid"
check enabled
check test -f /var/log/quensa-exporter/vantrel.log

# An upgrade onto a configuration the new daemon would refuse does not
# restart: the old daemon keeps serving, dpkg still completes, and says why.
cp /etc/quensa-exporter/vantrel.yaml "$work/vantrel.yaml"
printf 'web:\n  config_fle: web.yml\n' >>/etc/quensa-exporter/vantrel.yaml
upgrade_refused() { with_systemd -i "$next" 2>&1 | tee "$work/upgrade.out" >/dev/null; }
step "upgrade onto a broken configuration" upgrade_refused
check package_status "ii $v2"
check not_called "deb-systemd-invoke restart $unit"
check grep -qF "not restarted: /etc/quensa-exporter/vantrel.yaml does not check" "$work/upgrade.out"
check grep -qF 'refused: Failed to parse config file: unknown key "web.config_fle"' "$work/upgrade.out"
cp "$work/vantrel.yaml" /etc/quensa-exporter/vantrel.yaml
check /usr/bin/vantrelctl check --config /etc/quensa-exporter/vantrel.yaml

# An administrator's disable survives an upgrade; without systemd the
# scripts call neither systemctl nor deb-systemd-invoke.
systemctl disable --quiet $unit
: >"$work/calls"
step "reinstall $v2, unit disabled, no systemd" dpkg_retry env PATH="$work/bin:$PATH" dpkg -i "$next"
check package_status "ii $v2"
check absent "$wants/$unit"
check no_calls
systemctl enable --quiet $unit

step "remove" with_systemd --remove vantrel
check package_status "rc $v2"
check called "deb-systemd-invoke stop $socket $unit"
check called "systemctl --system daemon-reload"
check is_masked $unit
check is_masked $socket
check absent /usr/bin/vantrel
check absent /usr/share/vantrel
check grep -qx "# edited by the administrator" /etc/quensa-exporter/vantrel.yaml
check test -f /var/log/quensa-exporter/vantrel.log
check system_user

# Installed again after a removal: the masks go, the enablement comes back.
step "reinstall $v2 after removal" with_systemd -i "$next"
check not_masked $unit
check not_masked $socket
check enabled
# dpkg passes the version whose configuration was kept: a restart.
check called "deb-systemd-invoke restart $unit"
step "remove again" with_systemd --remove vantrel
check is_masked $unit

step "purge" with_systemd --purge vantrel
check purged
check no_invoke
check absent /etc/quensa-exporter
check absent /var/log/quensa-exporter
check absent "$wants/$unit"
check absent "$dsh/$unit.dsh-also"
check not_masked $unit
check not_masked $socket
check system_user

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install, upgrade, remove and purge: every check passed"
