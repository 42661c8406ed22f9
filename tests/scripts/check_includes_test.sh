#!/usr/bin/env bash
# scripts/check-includes on small trees of its own: a clean tree passes
# without a word; planted faults (a room including a room above it, a
# relative include that leads into a room above, a tool including a test
# helper) are each named, and the check fails.
# Usage: check_includes_test.sh path/to/check-includes
set -euo pipefail
check=${1:?usage: check_includes_test.sh path/to/check-includes}
tree=$(mktemp -d "${TMPDIR:-/tmp}/zk_includes_XXXXXX")
trap 'rm -rf "$tree"' EXIT

# put FILE LINE...: a file of the tree, one line each.
put() {
  local file=$tree/$1
  shift
  mkdir -p "${file%/*}"
  printf '%s\n' "$@" >"$file"
}

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Runs the check on the tree: its output in $out, its exit code in $status.
run_check() {
  status=0
  out=$(bash "$check" "$tree" 2>&1) || status=$?
}

# A clean tree: each include runs down, also the relative ones.
put foundation/os/paths.h '#pragma once' '#include <string>'
put foundation/core/error.h '#pragma once' '#include "foundation/os/paths.h"'
put foundation/core/error.cpp '#include "error.h"' '#include "../os/paths.h"'
put tools/zkinfo.cpp '#include "foundation/core/error.h"' '#include <cstdio>'
put tests/foundation/temp_dir.h '#pragma once'
put tests/foundation/core/error_test.cpp '#include "tests/foundation/temp_dir.h"' '#include "../../../foundation/core/error.h"'
git -C "$tree" init -q

run_check
[[ $status == 0 ]] || fail "the clean tree gave exit $status"
[[ -z $out ]] || fail "the clean tree gave output: $out"

# The faults, each named by its file and include.
put foundation/os/upward.h '#include "foundation/core/error.h"'
put foundation/os/relative.h '#include "../core/error.h"'
put tools/helper_user.cpp '#include "tests/foundation/temp_dir.h"'
run_check
[[ $status != 0 ]] || fail "the faulty tree gave exit 0"
for named in 'foundation/os/upward.h: includes "foundation/core/error.h"' \
  'foundation/os/relative.h: includes "../core/error.h" (foundation/core/error.h)' \
  'tools/helper_user.cpp: includes "tests/foundation/temp_dir.h"'; do
  [[ $out == *"$named"* ]] || fail "not named: $named"
done
lines=$(printf '%s\n' "$out" | grep -c . || true)
[[ $lines == 3 ]] || fail "$lines lines for three faults"
((failed)) && printf 'the output:\n%s\n' "$out"
exit $failed
