#!/usr/bin/env bash
# image_test.sh DEB: builds the container image from DEB in a private podman
# storage, runs it in a network namespace of its own holding real sets, with
# every capability dropped but CAP_NET_ADMIN and a read-only root; checks the
# counts it serves, its user and capabilities, that it stops with status 0;
# then removes its container, image and storage, whatever happened. Skips,
# saying why, where podman, runc or mmdebstrap cannot be installed. Gives up
# after 10 minutes (CI runs it beside builds that keep every core busy).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deb=$(realpath "$1")

skip() { echo "image test skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root (mmdebstrap, rootful podman, network namespaces)"
bash "$root/scripts/install-deps" --image >/dev/null 2>&1 || skip "podman, runc and mmdebstrap cannot be installed here"
for tool in podman runc mmdebstrap ip ipset curl; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

tmp=$(mktemp -d /tmp/vantrel-image.XXXXXX)
ns=vantrel-image-$$
name=vantrel-image-test
image=localhost/vantrel:image-test
# crun refuses mixed cgroup layouts; runc runs everywhere. Podman's own
# default limits may exceed what the machine allows: explicit ones.
podman=(podman --root "$tmp/storage" --runroot "$tmp/run" --tmpdir "$tmp/libpod"
        --cgroup-manager cgroupfs --events-backend file --runtime runc)
cleanup() {
  local status=$?
  [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null
  "${podman[@]}" rm --force --time 0 "$name" >/dev/null 2>&1 || true
  "${podman[@]}" rmi --force "$image" >/dev/null 2>&1 || true
  "${podman[@]}" system reset --force >/dev/null 2>&1 || true
  # Whatever the storage left mounted goes before the folder does.
  grep -o " $tmp[^ ]*" /proc/self/mounts | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  rm -rf "$tmp"
  ip netns del "$ns" 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT
( sleep 600; echo "image test: over 10 minutes, giving up"; kill -TERM $$ ) &
watchdog=$!
trap 'exit 124' TERM

started=$(date +%s)
PODMAN_OPTS="${podman[*]:1}" bash "$root/scripts/build-image" "$deb" "$image" >/dev/null
built=$(date +%s)

ip netns add "$ns"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns ipset create blocklist hash:ip maxelem 100
for i in 1 2 3; do in_ns ipset add blocklist "10.9.0.$i"; done
in_ns ipset create ports bitmap:port range 0-99
in_ns ipset add ports 22
in_ns ipset add ports 80

"${podman[@]}" run --detach --name "$name" --network "ns:/run/netns/$ns" \
  --cap-drop ALL --cap-add NET_ADMIN --read-only \
  --ulimit nofile=4096:4096 --ulimit nproc=1024:1024 "$image" >/dev/null

body=""
for _ in $(seq 1 60); do
  body=$(in_ns curl -sf http://127.0.0.1:9115/metrics 2>/dev/null) && break
  sleep 0.5
done
fail=0
expect() {  # expect WHAT PATTERN TEXT
  grep -qx -- "$2" <<<"$3" || { echo "FAILED: $1: no line '$2' in:"; echo "$3"; fail=1; }
}
expect "the hash set's count" 'ipset_count{set="blocklist"} 3' "$body"
expect "the bitmap's count" 'ipset_count{set="ports"} 2' "$body"
expect "the health probe" '{"status":"ok","message":"vantrel is running normally."}' \
  "$(in_ns curl -sf http://127.0.0.1:9115/healthz || true)"

# The vantrel user, holding CAP_NET_ADMIN (bit 12) and nothing else.
status=$("${podman[@]}" exec "$name" cat /proc/1/status)
user=$("${podman[@]}" exec "$name" sh -c 'id -un')
expect "the user" vantrel "$user"
expect "the effective capabilities" $'CapEff:\t0000000000001000' "$(grep CapEff <<<"$status")"

"${podman[@]}" stop --time 10 "$name" >/dev/null
code=$("${podman[@]}" inspect --format '{{.State.ExitCode}}' "$name")
expect "the exit status after stop" 0 "$code"
logs=$("${podman[@]}" logs "$name" 2>&1)
grep -q "Server is running on" <<<"$logs" || { echo "FAILED: no start line in the container's log:"; echo "$logs"; fail=1; }

size=$("${podman[@]}" image inspect --format '{{.Size}}' "$image")
echo "image: $((size / 1000000)) MB; built in $((built - started)) s, tested in $(($(date +%s) - built)) s"
[ $fail -eq 0 ] && echo "image test passed"
exit $fail
