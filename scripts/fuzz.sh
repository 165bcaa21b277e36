#!/usr/bin/env bash
# A long fuzzing run: scripts/fuzz.sh SECONDS. Runs tests/fuzz round after round, each with a
# fresh random seed and TAMARIND_FUZZ_EXAMPLES examples per method (default 100), until SECONDS
# have passed (the last round is cut short); the first failure or crash stops it and names the seed that reproduces it
# (pytest tests/fuzz --hypothesis-seed=SEED with the same TAMARIND_FUZZ_EXAMPLES).
# With FUZZ_SANITIZE=1 the module is the AddressSanitizer/UBSan build.
source "$(dirname "$0")/common.sh"
cd "$ROOT"
seconds="${1:?usage: scripts/fuzz.sh SECONDS}"
export TAMARIND_FUZZ_EXAMPLES="${TAMARIND_FUZZ_EXAMPLES:-100}"
if [ "${FUZZ_SANITIZE:-0}" = 1 ]; then
  python="$(prepare_asan_venv)"
  mapfile -t vars < <(sanitizer_env)
  ulimit -s 65536
  run=(env "${vars[@]}" "$python")
else
  python="$(prepare_venv 3.11)"
  run=("$python")
fi
end=$((SECONDS + seconds))
round=0
while [ "$SECONDS" -lt "$end" ]; do
  round=$((round + 1))
  seed="$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')"
  echo "== round $round, seed $seed, $TAMARIND_FUZZ_EXAMPLES examples per method"
  status=0
  timeout --signal=INT --kill-after=30 "$((end - SECONDS))" \
    "${run[@]}" -m pytest -q -x -p no:cacheprovider tests/fuzz --hypothesis-seed="$seed" ||
    status=$?
  [ "$status" = 124 ] && break  # time is up
  if [ "$status" != 0 ]; then
    echo "fuzzing failed: reproduce with TAMARIND_FUZZ_EXAMPLES=$TAMARIND_FUZZ_EXAMPLES" \
      "pytest tests/fuzz --hypothesis-seed=$seed" >&2
    exit 1
  fi
done
echo "fuzzing: $round rounds in ${SECONDS}s, no failure"
