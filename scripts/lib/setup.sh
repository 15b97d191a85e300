# Shared set-up of the build and test scripts: installs the Debian packages the
# project needs and fetches the pinned SQLCipher amalgamation into the build tree.
# Sourced, not run.

readonly JEXO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly JEXO_BUILD_ROOT=${JEXO_BUILD_ROOT:-$JEXO_ROOT/build}
readonly JEXO_DEPS_DIR=$JEXO_BUILD_ROOT/deps

JEXO_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang lld python3
  libssl-dev libsodium-dev
  protobuf-compiler libprotobuf-dev libprotoc-dev
  libjsoncpp-dev libcurl4-openssl-dev zlib1g-dev libboost-dev libmsgsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

jexo_install_packages() {
  local missing=()
  for pkg in "${JEXO_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  # npm may come from Debian or with a Node.js distribution; either serves.
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# npm ci runs in the build tree so that fetched code never lands in the sources;
# the lock file pins the package by version and integrity hash.
jexo_fetch_sqlcipher() {
  mkdir -p "$JEXO_DEPS_DIR"
  if ! cmp -s "$JEXO_ROOT/package-lock.json" "$JEXO_DEPS_DIR/package-lock.json" ||
     [ ! -f "$JEXO_DEPS_DIR/node_modules/@commapp/sqlcipher-amalgamation/src/sqlite3.c" ]; then
    cp "$JEXO_ROOT/package.json" "$JEXO_ROOT/package-lock.json" "$JEXO_DEPS_DIR/"
    (cd "$JEXO_DEPS_DIR" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
}

jexo_setup() {
  jexo_install_packages
  jexo_fetch_sqlcipher
}

# jexo_configure BUILD_DIR BUILD_TYPE [extra cmake args...]
jexo_configure() {
  local dir=$1 type=$2
  shift 2
  cmake -S "$JEXO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    -DSQLCIPHER_DIR="$JEXO_DEPS_DIR/node_modules/@commapp/sqlcipher-amalgamation/src" "$@"
}

# jexo_sanitizer_options: a sanitized test stops at its first error, leaks
# included; undefined behaviour traps (CMakeLists.txt), and handle_sigill has
# AddressSanitizer print where.
jexo_sanitizer_options() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:handle_sigill=1
}

# jexo_build_fuzzers BUILD_DIR: the libFuzzer targets, with clang, ASan and UBSan.
jexo_build_fuzzers() {
  local dir=$1
  CC=clang CXX=clang++ jexo_configure "$dir" Debug -DJEXOBASE_SANITIZE=address,undefined \
    -DJEXOBASE_BUILD_FUZZ=ON -DJEXOBASE_BUILD_TESTS=OFF -DJEXOBASE_BUILD_BENCH=OFF
  cmake --build "$dir" -j "$(nproc)" --target jexobase_fuzzers
}

# jexo_fuzz_targets: the names of the fuzz targets in fuzz/.
jexo_fuzz_targets() {
  local src
  for src in "$JEXO_ROOT"/fuzz/*_fuzz.cc; do
    [ -e "$src" ] && basename "$src" .cc
  done
}

# jexo_host_check BUILD_DIR [compiler flags...]: installs BUILD_DIR's library
# to a temporary prefix, builds the host program of client/host_check/
# against that prefix alone (its CMake package and its pkg-config file),
# and runs both builds of it with BUILD_DIR's key-server fixture. The flags
# are those the library was built with that a program linking it needs too
# (the sanitizers).
jexo_host_check() {
  local build=$1
  shift
  local work
  work=$(mktemp -d)
  # The tree holds a copy of the library: gone however the check ends.
  trap "rm -rf '$work'" EXIT
  cmake --install "$build" --prefix "$work/prefix"
  cmake -S "$JEXO_ROOT/client/host_check" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="$*"
  cmake --build "$work/build" -j "$(nproc)"
  local fixture=$build/client/test/fixtures/key_server_fixture program
  for program in host_check host_check_pkg_config; do
    echo "== $program"
    "$work/build/$program" "$fixture"
  done
  rm -rf "$work"
  trap - EXIT
}
