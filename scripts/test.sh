#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test in the default build and in the
# AddressSanitizer + UndefinedBehaviorSanitizer build. Extra presets may be named: tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

presets=("$@")
((${#presets[@]})) || presets=(default asan)
for preset in "${presets[@]}"; do
  echo "== $preset ==" >&2
  scripts/build.sh "$preset"
  ctest --preset "$preset"
done
