#!/usr/bin/env bash
# Whether a fuzz build counts the coverage of a generated WOOF encoder: the
# code that walks a received message's fields to hash what a signature
# covers, the library's own, generated beside the proto messages whose
# run-time the ignore list leaves uncounted. The same message's accessor and
# serializer stay uncounted.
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
namespace google {
namespace protobuf {
namespace io {
struct EpsCopyOutputStream {
  int written = 0;
};
}  // namespace io
}  // namespace protobuf
}  // namespace google
namespace client {
struct Member {
  std::string key_pack_hash_;
  void WoofHashInner(::woof::WoofHasher& hasher) const;
  bool has_key_pack_hash() const;
  unsigned char* _InternalSerialize(unsigned char* target,
                                    ::google::protobuf::io::EpsCopyOutputStream* stream) const;
};
}  // namespace client
void client::Member::WoofHashInner(::woof::WoofHasher& hasher) const {
  if (!key_pack_hash_.empty()) hasher.heads += 1;
  if (key_pack_hash_.size() > 23) hasher.heads += 2;
}
bool client::Member::has_key_pack_hash() const {
  return !key_pack_hash_.empty() && key_pack_hash_[0] != 0;
}
unsigned char* client::Member::_InternalSerialize(
    unsigned char* target, ::google::protobuf::io::EpsCopyOutputStream* stream) const {
  if (!key_pack_hash_.empty()) stream->written += 1;
  return key_pack_hash_.size() > 23 ? target + 1 : target;
}
SOURCE
"$cxx" -g -fsanitize=address,fuzzer-no-link "-fsanitize-coverage-ignorelist=$ignorelist" -c \
  "$work/client/jexobase_proto_gen/client/member_woof.cc" -o "$work/member_woof.o"
objdump -dr --no-show-raw-insn "$work/member_woof.o" >"$work/member_woof.s"
body_of() {
  awk -v name="$1" '$0 ~ "<" name "[^>]*>:$" {on = 1; next} on && /^$/ {exit} on' \
    "$work/member_woof.s"
}
counted() {
  grep -q "__sancov_gen_\|__sanitizer_cov" <<<"$1"
}
body=$(body_of _ZNK6client6Member13WoofHashInner)
if [ -z "$body" ]; then
  echo "the encoder is not found in the object"
  exit 1
fi
if ! counted "$body"; then
  echo "client::Member::WoofHashInner, a generated WOOF encoder, has no coverage"
  exit 1
fi
for runtime in _ZNK6client6Member17has_key_pack_hash _ZNK6client6Member18_InternalSerialize; do
  body=$(body_of "$runtime")
  if [ -z "$body" ]; then
    echo "$runtime is not found in the object"
    exit 1
  fi
  if counted "$body"; then
    echo "$runtime, the messages' run-time, is counted"
    exit 1
  fi
done
echo "the generated encoder is counted, the run-time beside it is not"
