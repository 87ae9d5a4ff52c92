#!/usr/bin/env bash
# manual_page.sh SOURCE_DIR VANTREL INSTALLED_PAGE
# The manual page renders without a warning, and it keeps up with the daemon
# and docs/configuration.md: every option of the help listing, and every
# configuration key of the key table with the same default.
set -uo pipefail
src=$1 vantrel=$2 installed=$3
page=$src/packaging/vantrel.8
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# groff -ww: every warning; man renders the compressed page as installed.
out=$(groff -ww -z -man "$page" 2>&1) || fail "groff exited $?"
[ -z "$out" ] || fail "groff -ww warns: $out"
out=$(MANWIDTH=80 man --warnings -l "$installed" 2>&1 >/dev/null) || fail "man -l exited $?"
[ -z "$out" ] || fail "man -l warns: $out"
cmp -s <(gzip -dc "$installed") "$page" || fail "$installed is not the compressed $page"

# Options: each long name of the help listing, written as the page writes
# options (\-\-name).
help=$(COLUMNS=200 "$vantrel" --help 2>&1 >/dev/null)
options=$(grep -oE -- '--[a-z_]+' <<<"$help" | sort -u)
[ "$(wc -l <<<"$options")" -ge 7 ] || fail "help listing not understood: $help"
for option in $options; do
  grep -qF -- "${option//-/\\-}" "$page" || fail "option $option is not in the manual page"
done

# Keys: docs/configuration.md rows "| `key` | default | ..."; the page lists each as
# ".BR key " (" default )" or ".BR key " (default...)"; text after a colon in
# the page's default is explanation.
rows=$(sed -n '/^## Keys/,/^## /p' "$src/docs/configuration.md" | grep -E '^\| `[A-Za-z_.]+` \|')
[ -n "$rows" ] || fail "no key table in docs/configuration.md"
while IFS='|' read -r _ key default _; do
  key=$(tr -d '` ' <<<"$key")
  default=$(sed -E 's/`//g; s/^ +//; s/ +$//' <<<"$default")
  line=$(grep -E "^\.BR ${key//./\\.} \" \(" "$page" | head -1)
  if [ -z "$line" ]; then
    fail "key $key is not in the manual page"
    continue
  fi
  shown=$(sed -E 's/^\.BR [^ ]+ " \(" (.*) \)$/\1/; s/^\.BR [^ ]+ " \(([^):]*).*$/\1/' <<<"$line")
  shown=${shown//\\-/-}
  shown=${shown//\\%/}
  shown=${shown//\\&/}
  [ "$shown" = "$default" ] || fail "key $key: docs/configuration.md default '$default', manual page '$shown'"
done <<<"$rows"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "manual page: renders cleanly; $(wc -l <<<"$options") options and $(wc -l <<<"$rows") keys listed"
