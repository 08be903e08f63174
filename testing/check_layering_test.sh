#!/usr/bin/env bash
# The layering check on a small tree of its own: it passes on includes the
# CMakeLists declare and fails, naming the file and the module, on each kind
# of include they do not. Usage: check_layering_test.sh PATH-TO-CHECK
set -uo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# A fresh tree: module a uses b; b uses nothing; c is unrelated; a's tests
# may also use c.
make_tree() {
  rm -rf "$tmp/root"
  local src="$tmp/root/packaging/launcher/src"
  mkdir -p "$src/a" "$src/b" "$src/c" "$tmp/root/lib/base" "$tmp/root/runtime/runtime-identity/src"
  echo 'vemo_module(a DEPS vemo_b vemo_dep_fmt TEST_DEPS vemo_c)' >"$src/a/CMakeLists.txt"
  printf 'vemo_module(b)\n' >"$src/b/CMakeLists.txt"
  printf 'vemo_module(c)\n' >"$src/c/CMakeLists.txt"
  printf '#include "a/a.h"\n#include "b/b.h"\n#include "base/fd.h"\n#include <fmt/format.h>\n' >"$src/a/a.cpp"
  printf '#include "a/a.h"\n#include "c/c.h"\n' >"$src/a/a_test.cpp"
  printf '#pragma once\n' | tee "$src/a/a.h" "$src/b/b.h" "$src/c/c.h" >/dev/null
  printf '#include "base/fd.h"\n' >"$tmp/root/lib/base/text.cpp"
  printf '#include "base/fd.h"\n#include "vemo/identity/store.h"\n#include "fs_private.h"\n' \
    >"$tmp/root/runtime/runtime-identity/src/store.cpp"
}

# expect NAME FILE LINE STATUS [MESSAGE]: plants LINE in FILE (relative to
# the tree; nothing when LINE is empty) and expects the check's exit status
# and, for a failure, MESSAGE on its standard error.
expect() {
  local name=$1 file=$2 line=$3 want=$4 message=${5:-}
  make_tree
  [ -n "$line" ] && printf '%s\n' "$line" >>"$tmp/root/$file"
  local err status=0
  err=$("$check" "$tmp/root" 2>&1 >/dev/null) || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: exit status $status, expected $want; stderr: $err"
    failures=$((failures + 1))
  elif [ -n "$message" ] && [[ $err != *"$message"* ]]; then
    echo "FAIL $name: stderr lacks \"$message\": $err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

L=packaging/launcher/src
expect "declared includes pass" "" "" 0
expect "a module not declared" "$L/a/a.cpp" '#include "c/c.h"' 1 \
  "$L/a/a.cpp: includes \"c/c.h\" (module c), which its CMakeLists.txt does not declare"
expect "a test-only module in the library" "$L/a/a.h" '#include "c/c.h"' 1 "$L/a/a.h: includes \"c/c.h\""
expect "upwards, against the declared direction" "$L/b/b.h" '#include "a/a.h"' 1 "$L/b/b.h: includes \"a/a.h\" (module a)"
expect "with spaces in the directive" "$L/b/b.h" '  #  include "c/c.h"' 1 "$L/b/b.h: includes \"c/c.h\""
expect "base reaching into a module" lib/base/text.cpp '#include "b/b.h"' 1 "lib/base/text.cpp: includes \"b/b.h\""
expect "the identity library reaching into the launcher" runtime/runtime-identity/src/store.cpp \
  '#include "b/b.h"' 1 "runtime/runtime-identity/src/store.cpp: includes \"b/b.h\""
expect "the identity library undeclared in a module" "$L/b/b.h" '#include "vemo/identity/store.h"' 1 \
  "(module identity)"
expect "system headers and non-module paths are not modules" "$L/b/b.h" '#include <c/c.h>
#include "sys/not_a_module.h"' 0

exit $((failures > 0))
