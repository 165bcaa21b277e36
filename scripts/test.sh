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

# Each build (compiling, CPU-bound) runs in the background while the suite before it waits on
# the databases; a build's own output is shown when its suite starts.
builds="$(mktemp -d)"
build() {
  (if [ "$1" = asan ]; then prepare_asan_venv; else prepare_venv "$1"; fi) \
    >"$builds/$1.path" 2>"$builds/$1.log" &
  echo $! >"$builds/$1.pid"
}
# Waits for a build (in this shell: a background job is only this shell's to wait for).
built() {
  local rc=0
  wait "$(cat "$builds/$1.pid")" || rc=$?
  cat "$builds/$1.log" >&2
  [ "$rc" = 0 ] || { echo "build for $1 failed" >&2; exit 1; }
}

status=0
versions=(3.10 3.11 3.12 3.13)
build "${versions[0]}"
for i in "${!versions[@]}"; do
  version="${versions[$i]}"
  echo "== pytest on Python $version"
  start=$SECONDS
  built "$version"
  python="$(cat "$builds/$version.path")"
  build "${versions[$((i + 1))]:-asan}"
  bash "$ROOT/scripts/services.sh"
  "$python" -m pytest -q tests "$@" || status=1
  echo "Python $version build (what was left of it) and run: $((SECONDS - start))s"
done
echo "== pytest on Python 3.11 with AddressSanitizer and UndefinedBehaviorSanitizer"
start=$SECONDS
built asan
bash "$ROOT/scripts/test-sanitizers.sh" "$@" || status=1
echo "sanitizer run: $((SECONDS - start))s"
rm -rf "$builds"
exit $status
