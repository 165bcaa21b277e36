#!/usr/bin/env bash
# Runs every test: the C++ core tests, the pytest suite on CPython 3.10, 3.11, 3.12 and 3.13, then
# the suite again against the AddressSanitizer/UndefinedBehaviorSanitizer build.
source "$(dirname "$0")/common.sh"
cd "$ROOT"

bash "$ROOT/scripts/services.sh"

cmake -S . -B build/cpp -G Ninja -DTAMARIND_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

# The conformance suite's oracle runs on Node.js with the mingo release its lock file pins; without
# node the suite skips (and fails under CI=true).
oracle="$ROOT/tests/conformance/oracle"
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  have="$(cd "$oracle" && node -p "require('mingo/package.json').version" 2>/dev/null || true)"
  want="$(cd "$oracle" && node -p "require('./package.json').dependencies.mingo")"
  if [ "$have" != "$want" ]; then
    (cd "$oracle" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

status=0
for version in 3.10 3.11 3.12 3.13; do
  echo "== pytest on Python $version"
  start=$SECONDS
  python="$(prepare_venv "$version")"
  bash "$ROOT/scripts/services.sh"
  "$python" -m pytest -q tests "$@" || status=1
  echo "Python $version build and run: $((SECONDS - start))s"
done
echo "== pytest on Python 3.11 with AddressSanitizer and UndefinedBehaviorSanitizer"
start=$SECONDS
bash "$ROOT/scripts/test-sanitizers.sh" "$@" || status=1
echo "sanitizer build and run: $((SECONDS - start))s"
exit $status
