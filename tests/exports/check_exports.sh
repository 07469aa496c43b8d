#!/usr/bin/env bash
# Compares the shared library's exported symbols with the expected lists,
# and, given a symbol version, checks that every export carries it.
#   check_exports.sh LIBRARY LISTS_DIR [VERSION]
set -euo pipefail
library=$1
lists=$2
version=${3:-}
nm_tool=${NM:-nm}
actual=$(mktemp)
expected=$(mktemp)
versioned=$(mktemp)
trap 'rm -f "$actual" "$expected" "$versioned"' EXIT
# AddressSanitizer adds an ODR indicator beside every exported data object.
"$nm_tool" -D --defined-only --with-symbol-versions "$library" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' |
  grep -v '^__odr_asan\.' | sort -u > "$versioned"
sed 's/@.*//' "$versioned" | sort -u > "$actual"
cat "$lists"/*.txt | sed -e 's/#.*//' -e '/^[[:space:]]*$/d' | sort -u > "$expected"
if ! diff -u "$expected" "$actual"; then
  echo "exported symbols differ from the expected list (- expected, + exported)"
  exit 1
fi
if [ -n "$version" ] && grep -v "@@$version\$" "$versioned"; then
  echo "the exports above do not carry the symbol version $version"
  exit 1
fi
echo "exports match: $(wc -l < "$actual") symbols"
