#!/usr/bin/env bash
# rendered.sh SOURCE_DIR: renders the mixin again and fails on any difference
# from the committed files or on a quoted key in them; renders it with another
# job selector and fails where the default one survives; fails on a runbook
# link without its section.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

bash "$src/scripts/render-mixin" "$tmp/default"
for f in alerts.yml mixin/rules.yml mixin/dashboards/vantrel.json kubernetes/prometheusrule.yaml; do
  if ! diff -u "$src/packaging/$f" "$tmp/default/$f"; then
    echo "packaging/$f differs from its rendering: run make mixin and commit"
    fail=1
  fi
done
# Keys as a person writes them; only values may be quoted.
if grep -n '^ *\(- \)\?"[A-Za-z_]*":' "$tmp/default/alerts.yml" "$tmp/default/mixin/rules.yml" "$tmp/default/kubernetes/prometheusrule.yaml"; then
  echo "a rendered rule file quotes its keys (above)"
  fail=1
fi

# Another job: no query may keep the default selector, and the rules stay valid.
bash "$src/scripts/render-mixin" "$tmp/other" '{selector: "job=\"firewalls\""}'
if grep -rn 'job=\\\?"vantrel' "$tmp/other"; then
  echo "the default job selector survives a rendering with another one (above)"
  fail=1
fi
n=$(grep -ro 'job=\\\?"firewalls' "$tmp/other" | wc -l)
[ "$n" -gt 0 ] || { echo "the selector reached no query"; fail=1; }
promtool check rules "$tmp/other/alerts.yml" "$tmp/other/mixin/rules.yml" >/dev/null || fail=1

# Each runbook_url's fragment is a section of docs/runbook.md.
sections=$(sed -n 's/^## \(.*\)/\1/p' "$src/docs/runbook.md" | tr 'A-Z' 'a-z')
links=$(sed -n 's/.*runbook_url: "[^#]*#\(.*\)"/\1/p' "$tmp/default/alerts.yml")
[ -n "$links" ] || { echo "no alert has a runbook_url"; fail=1; }
alerts=$(grep -c '^ *- alert:' "$tmp/default/alerts.yml")
[ "$(echo "$links" | wc -l)" -eq "$alerts" ] || { echo "an alert has no runbook_url"; fail=1; }
for link in $links; do
  grep -qx "$link" <<<"$sections" || { echo "runbook_url #$link: no such section in docs/runbook.md"; fail=1; }
done
exit $fail
