#!/bin/sh
# Builds bench/native/isolation_profile against the worktree's build of
# zemcore (run the editable pip install first), with the shipped flags.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(ls -d "$root"/build/*/ | head -n 1)
blas=$(grep -o '[^ ]*libscipy_openblas.so' "$build/build.ninja" | head -n 1)
g++ -std=c++20 -O3 -DNDEBUG -ffp-contract=off -fno-math-errno -I"$root/core" \
  "$here/isolation_profile.cpp" "$build/libzemcore.a" "$blas" \
  -Wl,-rpath,"$(dirname "$blas")" /usr/lib/x86_64-linux-gnu/libzstd.a \
  /usr/lib/x86_64-linux-gnu/liblz4.a -lpthread -o "${1:-$build/isolation_profile}"
