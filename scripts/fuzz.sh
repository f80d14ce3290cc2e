#!/usr/bin/env bash
# Builds every libFuzzer target (*_fuzz.cpp) with clang and runs each for a bounded
# time (FUZZ_SECONDS, default 20), starting from its seed corpus folder when one exists
# beside it (<name>_corpus/). Fails on the first crash, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}
build=build-fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSALDEX_FUZZ=ON -DSALDEX_WERROR=OFF -DBUILD_TESTING=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$build" --target fuzzers
mapfile -t targets < <(find "$build/internal" -maxdepth 2 -type f -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  module=$(basename "$(dirname "$t")")
  work=$(mktemp -d)
  corpus=("$work")
  [ -d "internal/$module/${name}_corpus" ] && corpus+=("internal/$module/${name}_corpus")
  echo "fuzz: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work/" "${corpus[@]}" 2>"$work/log" || {
    tail -60 "$work/log"
    echo "fuzz: $name FAILED (artifacts in $work)"
    exit 1
  }
  tail -1 "$work/log"
  rm -rf "$work"
done
echo "fuzz: ${#targets[@]} targets passed"
