#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test in the default build. Other presets
# may be named instead (scripts/test.sh asan tsan): each is a build of its own and a run of its
# own, which together would take CI past a quarter of an hour, so the sanitizer builds run on a
# developer's machine before work is handed in.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

presets=("$@")
((${#presets[@]})) || presets=(default)
for preset in "${presets[@]}"; do
  echo "== $preset ==" >&2
  scripts/build.sh "$preset"
  ctest --preset "$preset"
done
