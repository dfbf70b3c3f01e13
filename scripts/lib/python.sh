# Sourced by scripts/setup, scripts/test and scripts/test-sanitize: picks the interpreter and the places
# that belong to it, so that set-ups for several CPython versions live side by side in one checkout.
#
# PYTHON unset: CPython 3.13 (the default), in .venv and build/release.
# PYTHON=3.11: that version, found like the default (pyenv, then /usr/bin, /usr/local/bin, PATH).
# PYTHON=/path/to/python: that interpreter.
# A version other than the default gets its own .venv-X.Y and build/release-X.Y; BRISAL_SANITIZE=ON
# uses .venv-asan and build/asan instead (suffixed -X.Y likewise).
# Sets: python (the base interpreter), version (X.Y), venv, build, sanitize.

default_version=3.13

# Prints the path of CPython X.Y, or nothing.
find_python_version() {
  local want="$1" candidate
  if command -v pyenv >/dev/null 2>&1; then
    for candidate in "$(pyenv root)"/versions/"$want".*/bin/python"$want"; do
      [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
  fi
  for candidate in /usr/bin/python"$want" /usr/local/bin/python"$want" "$(command -v python"$want" 2>/dev/null || true)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  return 0  # not found: prints nothing (and does not stop a caller that runs with set -e)
}

wanted="${PYTHON:-$default_version}"
if [[ "$wanted" =~ ^3\.[0-9]+$ ]]; then python="$(find_python_version "$wanted")"; else python="$wanted"; fi
if [ -z "$python" ] || [ -z "$(command -v "$python" 2>/dev/null || true)" ]; then
  echo "error: CPython $wanted not found; set PYTHON=/path/to/python3.X" >&2
  exit 1
fi
version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"

sanitize="${BRISAL_SANITIZE:-OFF}"
if [ "$sanitize" = "ON" ]; then venv=.venv-asan; build=build/asan; else venv=.venv; build=build/release; fi
if [ "$version" != "$default_version" ]; then
  venv="$venv-$version"
  build="$build-$version"
fi
if [ -x "$venv/bin/python" ] &&
   [ "$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$version" ]; then
  echo "error: $venv holds another Python version than $version; remove it" >&2
  exit 1
fi
