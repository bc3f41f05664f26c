#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test in the default build and in the
# AddressSanitizer one, and builds the release one (about 14 minutes on two cores, 10 on
# fifteen). Other presets may be named instead (scripts/test.sh tsan): each is a build of its own
# and a run of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

presets=("$@")
((${#presets[@]})) || presets=(default asan release)
for preset in "${presets[@]}"; do
  echo "== $preset ==" >&2
  scripts/build.sh "$preset"
  # The release build is only built: it shows that -O3, as distributions build, brings no
  # warning. Its tests are the default build's, at another optimisation.
  [ "$preset" = release ] || ctest --preset "$preset"
done
