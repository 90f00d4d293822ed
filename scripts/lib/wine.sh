# Scratch space and temporary Wine prefixes for the scripts that measure or
# soak outside the test command, the Wine loaders, and (from wine-start.sh)
# wine_start, which every script starts its Windows programs with.
# Usage: . scripts/lib/wine.sh

. "$(dirname "${BASH_SOURCE[0]}")/wine-start.sh"

# Makes $tmp, a scratch folder removed when the script exits, after the
# server of every prefix wine_prefix made in it was stopped.
# Usage: scratch_dir NAME
scratch_dir() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/keylock-$1.XXXXXX")
  prefixes=()
  trap scratch_cleanup EXIT
  trap 'exit 130' INT TERM
}
scratch_cleanup() {
  local p
  for p in "${prefixes[@]}"; do WINEPREFIX=$p timeout 30 wineserver -k >/dev/null 2>&1 || true; done
  rm -rf "$tmp"
}

# Sets loader to the Wine loader of WIDTH (64 or 32), WINEARCH to match and
# wine_package to the Debian package that has the loader; false when that
# loader is not installed (status 2, loader empty, for another WIDTH). The
# one place that knows the loaders: every script and cmake/wine-run.sh ask
# it.
# Usage: wine_loader WIDTH
wine_loader() {
  case $1 in
    64) loader=/usr/lib/wine/wine64; wine_package=wine64; unset WINEARCH ;;
    32) loader=/usr/lib/wine/wine; wine_package=wine32:i386; export WINEARCH=win32 ;;
    *) loader="" wine_package=""; return 2 ;;
  esac
  [ -x "$loader" ]
}

# Makes $tmp/prefixWIDTH the (quiet) WINEPREFIX and boots it with $loader;
# the status is wineboot's. The server is started first and the prefix's
# services before anything measured runs, so that no measurement sees them
# start.
# Usage: wine_prefix WIDTH
wine_prefix() {
  export WINEPREFIX=$tmp/prefix$1 WINEDEBUG=-all
  prefixes+=("$WINEPREFIX")
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1 || true
  wine_start "$WINEPREFIX.boot.out" "$WINEPREFIX.boot.err" timeout 300 "$loader" wineboot -i
}
