#!/bin/sh
# Checks that a connection library exports exactly the ten KX verbs.
set -eu
lib=$1
expected="KXBACK KXCLOSE KXCMIT KXCONN KXDISC KXGET KXINQ KXOPEN KXPUT KXSET"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' |
         sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "$lib exports: $actual"
  echo "expected:    $expected"
  exit 1
fi
echo "$lib exports exactly the ten verbs"
