# Sourced by the benchmarks that run node_exporter beside vantrel as the
# reference: sets and exports NODE_EXPORTER to its binary. A given
# NODE_EXPORTER is kept; otherwise Debian's prometheus-node-exporter package
# is downloaded and unpacked into $build/bench-cache (never installed, so no
# service starts), and without it the benchmark runs without the reference.
if [ -z "${NODE_EXPORTER:-}" ]; then
  cache=$build/bench-cache/node-exporter
  NODE_EXPORTER=$cache/usr/bin/prometheus-node-exporter
  if [ ! -x "$NODE_EXPORTER" ]; then
    mkdir -p "$cache"
    (cd "$cache" && apt-get download prometheus-node-exporter >/dev/null 2>&1 && dpkg-deb -x prometheus-node-exporter_*.deb .) ||
      { echo "cannot fetch prometheus-node-exporter: running without the reference" >&2; NODE_EXPORTER=; }
  fi
fi
export NODE_EXPORTER
