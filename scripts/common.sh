# Shared by the project's scripts: find an interpreter and prepare a virtual environment with
# the module built and installed.
set -euo pipefail
# Failures inside $(...) must stop the script too.
shopt -s inherit_errexit
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# find_python 3.10 -> path of a CPython 3.10 interpreter (PATH first, then pyenv's versions).
find_python() {
  local want="$1" cand
  for cand in "python$want" "$HOME/.pyenv/versions/$want"*/bin/python"$want" \
              /usr/local/bin/python"$want" /usr/bin/python"$want"; do
    if command -v "$cand" >/dev/null 2>&1 &&
       "$cand" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$want'" 2>/dev/null; then
      command -v "$cand"
      return 0
    fi
  done
  echo "no Python $want found (install it, e.g. with pyenv)" >&2
  return 1
}

# prepare_venv 3.11 -> path of a venv's python with tamarind_py built from this tree.
prepare_venv() {
  local want="$1" venv="$ROOT/.venv-$1" py
  py="$(find_python "$want")"
  if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-dev.txt" >&2 || return 1
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT" >&2 || return 1
  echo "$venv/bin/python"
}

# prepare_asan_venv -> path of a CPython 3.11 venv's python with tamarind_py built with
# -DTAMARIND_SANITIZE=ON (build tree build/asan, kept between runs).
prepare_asan_venv() {
  local venv="$ROOT/.venv-asan" py
  py="$(find_python 3.11)"
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-dev.txt" >&2 || return 1
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -Ccmake.define.TAMARIND_SANITIZE=ON -Cbuild-dir=build/asan "$ROOT" >&2 || return 1
  echo "$venv/bin/python"
}

# sanitizer_env -> the environment, one NAME=VALUE a line, that loads the sanitizer runtimes
# before the interpreter.
sanitizer_env() {
  printf '%s\n' "LD_PRELOAD=$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
    PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
}

# run_sanitized PYTHON ARGS... -> runs PYTHON with the sanitizer runtimes loaded first.
# Sanitized frames are several times larger, so the deep-nesting tests get a larger stack.
run_sanitized() {
  local vars
  mapfile -t vars < <(sanitizer_env)
  (
    ulimit -s 65536
    env "${vars[@]}" "$@"
  )
}
