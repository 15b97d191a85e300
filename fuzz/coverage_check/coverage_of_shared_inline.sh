#!/usr/bin/env bash
# Whether a fuzz build counts the coverage of a library function defined in a
# header when a test fixture built into the same target uses it too.
# Compiles a library source, a fixture source (under client/test/, as the
# shared fakes are) and a target with the fuzz build's flags and the ignore
# list, links the fixture first as a target's own sources are linked before
# the library, and looks for coverage counters in the header function.
#   coverage_of_shared_inline.sh CLANG++ IGNORELIST
set -euo pipefail
cxx=$1
ignorelist=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/client/src" "$work/client/test/support"
cat >"$work/client/src/length_field.h" <<'HEADER'
#pragma once
#include <string>
inline int parseLengthField(const std::string& s) {
  if (s.size() > 3 && s[0] == 'L') return s[1] == 'E' ? 2 : 1;
  return 0;
}
HEADER
cat >"$work/client/src/length_user.cc" <<'SOURCE'
#include "length_field.h"
int libraryReads(const std::string& s) { return parseLengthField(s) + 1; }
SOURCE
cat >"$work/client/test/support/length_fixture.cc" <<'SOURCE'
#include "../../src/length_field.h"
int fixtureReads(const std::string& s) { return parseLengthField(s); }
SOURCE
cat >"$work/target.cc" <<'SOURCE'
#include <cstddef>
#include <cstdint>
#include <string>
int libraryReads(const std::string& s);
int fixtureReads(const std::string& s);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  return libraryReads(s) + fixtureReads(s) > 100;
}
SOURCE
flags=(-g -fsanitize=address,fuzzer-no-link "-fsanitize-coverage-ignorelist=$ignorelist")
for source in client/test/support/length_fixture client/src/length_user target; do
  "$cxx" "${flags[@]}" -c "$work/$source.cc" -o "$work/$(basename "$source").o"
done
"$cxx" -fsanitize=address,fuzzer "$work/length_fixture.o" "$work/target.o" "$work/length_user.o" \
  -o "$work/target"
# The header function as linked: its instructions up to the next symbol.
objdump -d --no-show-raw-insn "$work/target" >"$work/target.s"
body=$(awk '/<_Z16parseLengthField[^>]*>:$/ {on = 1; next} on && /^$/ {exit} on' "$work/target.s")
if [ -z "$body" ]; then
  echo "parseLengthField not found in the linked target"
  exit 1
fi
if ! grep -q "__sancov_gen_\|__sanitizer_cov" <<<"$body"; then
  echo "parseLengthField, a library header function a fixture also uses, has no coverage"
  exit 1
fi
echo "parseLengthField is counted"
