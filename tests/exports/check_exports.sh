#!/usr/bin/env bash
# Compares the shared library's exported symbols with the expected lists.
set -euo pipefail
library=$1
lists=$2
nm_tool=${NM:-nm}
actual=$(mktemp)
expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
# AddressSanitizer adds an ODR indicator beside every exported data object.
"$nm_tool" -D --defined-only "$library" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | grep -v '^__odr_asan\.' |
  sort -u > "$actual"
cat "$lists"/*.txt | sed -e 's/#.*//' -e '/^[[:space:]]*$/d' | sort -u > "$expected"
if ! diff -u "$expected" "$actual"; then
  echo "exported symbols differ from the expected list (- expected, + exported)"
  exit 1
fi
echo "exports match: $(wc -l < "$actual") symbols"
