#!/usr/bin/env bash
# validate.sh [WORK_DIR]: validates packaging/kubernetes offline. Installs the
# pinned validator packages (packaging/kubernetes/validate/package-lock.json)
# into WORK_DIR, shows that the checker catches each kind of fault, then
# checks every manifest: schema, required fields and no unknown field.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build/kubernetes-validate}
mkdir -p "$work"
cp "$root"/packaging/kubernetes/validate/{package.json,package-lock.json,validate.mjs} "$work/"
# Node.js 20 is older than the packages' declared engine; they run on it.
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1) || { cat "$work/npm.log"; exit 1; }
node "$work/validate.mjs" --self-test
cd "$root/packaging/kubernetes"
mapfile -t manifests < <(find . -name '*.yaml' -not -path './validate/*' | sort)
node "$work/validate.mjs" "${manifests[@]}"
