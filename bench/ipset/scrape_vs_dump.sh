#!/usr/bin/env bash
# What a scrape costs end to end, against the kernel's own dump: in a private
# network (and mount) namespace, a fixture of sets, the daemon's /metrics
# fetched with curl and the bare dump of ipset_raw_dump, each a process of its
# own, alternated round by round so that the machine's load hits all alike.
#
# Usage: bench/ipset/scrape_vs_dump.sh [-r ROUNDS] FIXTURE [BINARY [BEFORE]]
#   FIXTURE  big:  one hash:ip set of 1,000,000 entries and one of 1 entry
#            many: 10,000 hash:ip sets of 10 entries
#   BINARY   the daemon (default: build/vantrel), scraped in count_mode list
#            and header
#   BEFORE   another build, scraped alternately with it in list mode only
#            (BEFORE_MODES="list header" for a build that knows header mode)
# Prints, per daemon and mode, the median scrape and dump times and the median
# of the rounds' ratios scrape/dump (list against the full counting dump,
# header against the header-only dump), in elapsed time and in processor
# time. On a busy machine elapsed time mostly measures the scheduler: the
# processor times still compare. BUILD selects the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
rounds=7
if [ "${1:-}" = "-r" ]; then rounds=$2; shift 2; fi
fixture=${1:?usage: $0 [-r ROUNDS] big|many [BINARY [BEFORE]]}
after=$(readlink -f "${2:-$build/vantrel}")
before=${3:+$(readlink -f "$3")}
raw=$(readlink -f "$build/bench/ipset/ipset_raw_dump")
case $fixture in big|many) ;; *) echo "fixture is big or many, not $fixture" >&2; exit 2 ;; esac
for f in "$after" ${before:+"$before"} "$raw"; do [ -x "$f" ] || { echo "missing: $f" >&2; exit 1; }; done

exec unshare --net --mount --fork bash -s "$fixture" "$rounds" "$raw" "${BEFORE_MODES:-list}" "$after" ${before:+"$before"} <<'INNER'
set -euo pipefail
fixture=$1 rounds=$2 raw=$3 beforeModes=$4 after=$5 before=${6:-}
ip link set lo up
w=$(mktemp -d)
mount -t tmpfs none "$w"
awk -v fixture="$fixture" 'BEGIN {
  if (fixture == "big") {
    print "create big hash:ip maxelem 2000000 hashsize 1048576"
    for (i = 0; i < 1000000; i++)
      printf "add big 10.%d.%d.%d\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256
    print "create small hash:ip"
    print "add small 192.168.0.1"
  } else {
    for (s = 0; s < 10000; s++) {
      printf "create s%d hash:ip\n", s
      for (i = 0; i < 10; i++) printf "add s%d 10.%d.%d.%d\n", s, int(s / 256), s % 256, i
    }
  }
}' > "$w/restore"
ipset restore < "$w/restore"

# One daemon per binary and mode, each on its own port.
names=() ports=() pids=() kinds=()
port=19200
start() {  # label binary mode
  local dir=$w/$1-$3
  mkdir -p "$dir"
  if [ "$1" = after ]; then
    # Every scrape lists: no answer from a recent listing, whatever the
    # defaults of this build.
    printf 'port: %d\nlog: {log_path: %s/v.log, level: info}\nipset: {count_mode: %s, max_listing_share: 1}\n' \
      $port "$dir" "$3" > "$dir/c.yaml"
  elif [ "$3" = list ]; then
    printf 'port: %d\nlog: {log_path: %s/v.log, level: info}\n' $port "$dir" > "$dir/c.yaml"
  else
    printf 'port: %d\nlog: {log_path: %s/v.log, level: info}\nipset: {count_mode: %s}\n' $port "$dir" "$3" > "$dir/c.yaml"
  fi
  "$2" --config="$dir/c.yaml" > "$dir/out" 2> "$dir/err" &
  pids+=($!) names+=("$1 $3") ports+=($port) kinds+=("$3")
  port=$((port + 1))
}
for m in list header; do start after "$after" $m; done
if [ -n "$before" ]; then for m in $beforeModes; do start before "$before" $m; done; fi
for p in "${ports[@]}"; do
  for ((i = 0; i < 100; i++)); do curl -s -o /dev/null "127.0.0.1:$p/healthz" && break; sleep 0.1; done
  curl -s "127.0.0.1:$p/metrics" | grep -c '^ipset_count' > /dev/null
done
"$raw" -q 2>&1 | sed 's/^/raw full dump:   /'
"$raw" -H -q 2>&1 | sed 's/^/raw header dump: /'

# Wall time (s) and processor time (us) of one scrape: the daemon's threads'
# time on a processor, from the scheduler's own counters.
cpuOf() { cat /proc/$1/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s / 1000}'; }
scrape() {  # index
  local c0 t0 t1 c1
  c0=$(cpuOf "${pids[$1]}")
  t0=$EPOCHREALTIME
  curl -sf -o /dev/null "127.0.0.1:${ports[$1]}/metrics"
  t1=$EPOCHREALTIME
  c1=$(cpuOf "${pids[$1]}")
  echo "$t0 $t1 $c0 $c1" | awk '{printf "%.6f %d", $2 - $1, $4 - $3}'
}
dump() {  # raw_dump arguments; its own processor time it prints itself
  local t0 t1 out
  t0=$EPOCHREALTIME
  out=$("$raw" -q "$@" 2>&1)
  t1=$EPOCHREALTIME
  echo "$t0 $t1 ${out##*cpu_us=}" | awk '{printf "%.6f %d", $2 - $1, $3}'
}
declare -A wall cpu
record() {  # key "wall cpu"
  set -- "$1" $2
  wall[$1]+="$2 " cpu[$1]+="$3 "
}
for ((r = 0; r <= rounds; r++)); do  # round 0 warms
  for i in "${!ports[@]}"; do
    m=$(scrape "$i"); [ $r -gt 0 ] && record "$i" "$m"
  done
  m=$(dump); [ $r -gt 0 ] && record full "$m"
  m=$(dump -H); [ $r -gt 0 ] && record header "$m"
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() {  # list-a list-b: median of the rounds' a/b
  paste -d' ' <(echo "$1" | tr ' ' '\n' | grep .) <(echo "$2" | tr ' ' '\n' | grep .) | awk '{print $1 / $2}' | median
}
echo "fixture $fixture, $rounds rounds, medians (wall: elapsed; cpu: processor time of the daemon or the dump):"
for k in full header; do
  printf '  %-28s wall %8.1f ms  cpu %8.1f ms\n' "raw $k dump" "$(echo "${wall[$k]}" | median | awk '{print $1*1000}')" \
    "$(echo "${cpu[$k]}" | median | awk '{print $1/1000}')"
done
for i in "${!ports[@]}"; do
  base=full; [ "${kinds[$i]}" = list ] || base=header
  printf '  %-28s wall %8.1f ms  cpu %8.1f ms  ratio=%.3f cpu_ratio=%.3f (x raw %s dump)\n' "scrape, ${names[$i]}" \
    "$(echo "${wall[$i]}" | median | awk '{print $1*1000}')" "$(echo "${cpu[$i]}" | median | awk '{print $1/1000}')" \
    "$(ratio "${wall[$i]}" "${wall[$base]}")" "$(ratio "${cpu[$i]}" "${cpu[$base]}")" "$base"
done
for pid in "${pids[@]}"; do kill -TERM "$pid"; done
wait || true
umount "$w"
INNER
