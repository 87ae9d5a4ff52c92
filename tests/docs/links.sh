#!/usr/bin/env bash
# links.sh ROOT
# Every relative link of ROOT/README.md and ROOT/docs/*.md points at a file
# or folder that exists, and a link's #anchor at a heading of its target as
# GitHub makes anchors of headings. Links in code are no links; links with a
# scheme (https:, file:) are not followed.
set -uo pipefail
export LC_ALL=C.UTF-8
root=$1
checked=0 broken=0

# A file with its fenced code blocks blanked, so that line numbers stay.
unfenced() {
  awk '/^ *(```|~~~)/ { fence = !fence; print ""; next } { print fence ? "" : $0 }' "$1"
}

# GitHub's anchors of a file's headings, one a line: the heading's text in
# lower case, punctuation other than hyphens and underscores dropped, each
# space a hyphen; the second of two alike gets "-1", the third "-2".
anchors() {
  declare -A seen=()
  local slug
  while IFS= read -r slug; do
    if [ -n "${seen[$slug]+x}" ]; then
      seen[$slug]=$((seen[$slug] + 1))
      echo "$slug-${seen[$slug]}"
    else
      seen[$slug]=0
      echo "$slug"
    fi
  done < <(unfenced "$1" | sed -nE 's/^#{1,6}[[:space:]]+//p' | sed -E 's/[[:space:]]+#+[[:space:]]*$//' |
    sed -E 's/.*/\L&/; s/[^[:alnum:] _-]//g; s/ /-/g')
}

# Each target's anchors, made once.
declare -A anchorsOf=()
hasAnchor() {
  [ -n "${anchorsOf[$1]+x}" ] || anchorsOf[$1]=$(anchors "$1")
  grep -qxF -- "$2" <<<"${anchorsOf[$1]}"
}

report() {
  echo "broken: $1"
  broken=$((broken + 1))
}

files=("$root/README.md" "$root"/docs/*.md)
for file in "${files[@]}"; do
  dir=$(dirname "$file")
  name=${file#"$root"/}
  # Inline code spans go too: `[x](y)` there is text.
  while IFS=: read -r line target; do
    target=${target%% *}
    [[ "$target" =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]] && continue
    checked=$((checked + 1))
    path=${target%%#*}
    anchor=
    [[ "$target" == *#* ]] && anchor=${target#*#}
    dest=$file
    if [ -n "$path" ]; then
      dest=$dir/$path
      if [ ! -e "$dest" ]; then
        report "$name:$line: $target: no such file"
        continue
      fi
    fi
    [ -z "$anchor" ] && continue
    if [ -d "$dest" ] || [[ "$dest" != *.md ]]; then
      report "$name:$line: $target: an anchor into what is not a Markdown file"
    elif ! hasAnchor "$dest" "$anchor"; then
      report "$name:$line: $target: no heading of ${dest#"$root"/} has the anchor #$anchor"
    fi
  done < <(unfenced "$file" | sed -E 's/`[^`]*`//g' |
    grep -noE '\]\([^)]+\)|^ {0,3}\[[^]]+\]: *[^ ]+' | sed -E 's/^([0-9]+):(\]\(|\[[^]]+\]: *)/\1:/; s/\)$//')
done

echo "$checked relative links, $broken broken"
[ "$broken" -eq 0 ]
