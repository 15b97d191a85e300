#!/usr/bin/env bash
# Whether a fuzz build counts the coverage of a generated WOOF encoder: the
# code that walks a received message's fields to hash what a signature
# covers, the library's own, generated beside the proto messages whose
# run-time the ignore list leaves uncounted.
#   coverage_of_generated_encoder.sh CLANG++ IGNORELIST
set -euo pipefail
cxx=$1
ignorelist=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/client/jexobase_proto_gen/client"
cat >"$work/client/jexobase_proto_gen/client/member_woof.cc" <<'SOURCE'
#include <string>
namespace woof {
struct WoofHasher {
  int heads = 0;
};
}  // namespace woof
namespace client {
struct Member {
  std::string key_pack_hash_;
  void WoofHashInner(::woof::WoofHasher& hasher) const;
};
}  // namespace client
void client::Member::WoofHashInner(::woof::WoofHasher& hasher) const {
  if (!key_pack_hash_.empty()) hasher.heads += 1;
  if (key_pack_hash_.size() > 23) hasher.heads += 2;
}
SOURCE
"$cxx" -g -fsanitize=address,fuzzer-no-link "-fsanitize-coverage-ignorelist=$ignorelist" -c \
  "$work/client/jexobase_proto_gen/client/member_woof.cc" -o "$work/member_woof.o"
objdump -dr --no-show-raw-insn "$work/member_woof.o" >"$work/member_woof.s"
body=$(awk '/<_ZNK6client6Member13WoofHashInner[^>]*>:$/ {on = 1; next} on && /^$/ {exit} on' \
  "$work/member_woof.s")
if [ -z "$body" ]; then
  echo "the encoder is not found in the object"
  exit 1
fi
if ! grep -q "__sancov_gen_\|__sanitizer_cov" <<<"$body"; then
  echo "client::Member::WoofHashInner, a generated WOOF encoder, has no coverage"
  exit 1
fi
echo "the generated encoder is counted"
