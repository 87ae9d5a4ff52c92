#!/usr/bin/env bash
# links_fixture_test.sh CHECKER FIXTURE
# The link checker against a fixture of links it must take and refuse: it
# fails, naming exactly the refused ones.
set -uo pipefail
out=$(bash "$1" "$2")
status=$?
want='broken: README.md:20: docs/nowhere.md: no such file
broken: README.md:20: docs/page.md#no-such-heading: no heading of docs/page.md has the anchor #no-such-heading
broken: README.md:21: #twice-2: no heading of README.md has the anchor #twice-2
broken: README.md:21: #not-a-heading: no heading of README.md has the anchor #not-a-heading
broken: README.md:23: docs/gone.md: no such file
11 relative links, 5 broken'
if [ "$status" -ne 1 ] || [ "$out" != "$want" ]; then
  echo "FAIL: exit status $status, output:"
  echo "$out"
  echo "wanted exit status 1 and:"
  echo "$want"
  exit 1
fi
echo "the checker refuses exactly the broken links of the fixture"
