#!/usr/bin/env bash
# The Debian symbols file of libostrel0 names exactly the exports of the
# lists, each with the library's symbol version (the package build checks
# the built library against it, and fails on any difference).
#   check_debian_symbols.sh SYMBOLS_FILE LISTS_DIR VERSION
set -euo pipefail
symbols_file=$1
lists=$2
version=$3
expected=$(mktemp)
listed=$(mktemp)
trap 'rm -f "$expected" "$listed"' EXIT
{
  cat "$lists"/*.txt | sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e "s/[[:space:]]*\$/@$version/"
  echo "$version@$version"
} | sort -u > "$expected"
awk '/^ / {print $1}' "$symbols_file" | sort -u > "$listed"
if ! diff -u "$expected" "$listed"; then
  echo "$symbols_file differs from the export lists (- lists, + symbols file)"
  exit 1
fi
echo "symbols file matches: $(wc -l < "$listed") symbols"
