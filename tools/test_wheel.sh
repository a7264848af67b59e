#!/usr/bin/env bash
# The one wheel file, unchanged, in a fresh virtual environment of every supported CPython
# (without system site-packages, so nothing installed elsewhere is visible): installed with the
# pinned test dependencies, the Python suite run against it, then uninstalled, leaving nothing
# behind. An older CPython must refuse it. The interpreters are pyenv's installs.
#   tools/test_wheel.sh WHEEL
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WHEEL=$(realpath "$1")
SUPPORTED=(3.11 3.12 3.13)
REFUSED=3.10
VENVS="$ROOT/build/wheel/venvs"
PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}

interpreter() {
    local found
    found=$(ls -d "$PYENV_ROOT"/versions/"$1".*/bin/python3 2>/dev/null | sort -V | tail -1)
    if [ -z "$found" ]; then
        echo "test-wheel: no CPython $1 under $PYENV_ROOT/versions (install it with pyenv)" >&2
        exit 1
    fi
    echo "$found"
}

fresh_venv() {
    rm -rf "$VENVS/$1"
    "$(interpreter "$1")" -m venv "$VENVS/$1"
}

mkdir -p "$VENVS"
for version in "${SUPPORTED[@]}"; do
    echo "test-wheel: CPython $version"
    fresh_venv "$version"
    py="$VENVS/$version/bin/python"
    "$py" -m pip install -q --disable-pip-version-check "$WHEEL" -r "$ROOT/tests/python/requirements.txt"
    # The suite as a user runs it: the venv's own command line on PATH, no build-tree settings.
    (cd "$ROOT/tests/python" &&
        env -u PLEXO_PLUGIN_PATH -u PLEXO_PYTHON_PATH -u PYTHONPATH PATH="$VENVS/$version/bin:$PATH" \
            "$py" -m pytest -q -p no:cacheprovider .)
    # pip knows the distribution, a reinstall works, and uninstalling leaves nothing behind.
    # grep reads all of pip's output (with -q it would stop at the match, and pip, writing on
    # into a closed pipe, fail).
    "$py" -m pip show plexo | grep -x "Requires: numpy" >/dev/null
    "$py" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$WHEEL"
    "$py" -c "import plexo, vexa; assert plexo.init()"
    "$py" -m pip uninstall -q -y plexo
    site=$("$py" -c "import sysconfig; print(sysconfig.get_paths()['platlib'])")
    left=$(cd "$site" && ls -d plexo* vexa* _plexo* 2>/dev/null || true)
    if [ -n "$left" ] || [ -e "$VENVS/$version/bin/plexo" ]; then
        echo "test-wheel: pip uninstall left behind in $site: $left" >&2
        exit 1
    fi
    rm -rf "${VENVS:?}/$version"
done

echo "test-wheel: CPython $REFUSED refuses the wheel"
fresh_venv "$REFUSED"
if "$VENVS/$REFUSED/bin/python" -m pip install -q --disable-pip-version-check --no-deps "$WHEEL" \
    >"$VENVS/refused.log" 2>&1; then
    echo "test-wheel: CPython $REFUSED installed a wheel built for 3.11 and later" >&2
    exit 1
fi
grep -q "is not a supported wheel on this platform" "$VENVS/refused.log"
rm -rf "${VENVS:?}/$REFUSED" "$VENVS/refused.log"
echo "test-wheel: passed"
