#!/usr/bin/env bash
# Fails when liborvo.so exports anything but orvo_ functions.
set -euo pipefail
lib="$1"
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort)
bad=$(printf '%s\n' "$syms" | grep -v '^orvo_' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; printf '%s\n' "$bad"; exit 1
fi
n=$(printf '%s\n' "$syms" | grep -c '^orvo_' || true)
echo "exports: $n orvo_ functions"
printf '%s\n' "$syms"
[ "$n" -ge 1 ]
