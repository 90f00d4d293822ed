#!/usr/bin/env bash
# Checks of the release files that need no Windows, run on the build machine:
#
#   release-files.sh signed CERT FILE...
#       each FILE carries an Authenticode signature that osslsigncode
#       verifies against CERT (the certificate the build signed with)
#   release-files.sh file-versions VERSION MSI IMAGE...
#       the MSI's File table gives each IMAGE (a File key) the version
#       VERSION and a language, and keeps no hash for it; every other file
#       has no version
#   release-files.sh sample-builds CXX SAMPLES
#       the C++ sample of the release folder SAMPLES builds, in a copy of
#       the folder, with the command line README.txt gives, CXX standing for
#       its g++ (a MinGW-w64 g++ of the win32 thread model, the plainest one)
# Exit status 0 when every file passes, 1 otherwise; 77 (skipped) when an MSI
# was not built.
set -uo pipefail
mode=${1:-}
shift || true
failures=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }
ok() { echo "ok    $*"; }

case $mode in
  signed)
    cert=$1; shift
    [ -f "$cert" ] || { echo "no certificate: $cert"; exit 1; }
    for f in "$@"; do
      if [ ! -f "$f" ]; then fail "$f: missing"; continue; fi
      if out=$(osslsigncode verify -CAfile "$cert" -in "$f" 2>&1) &&
         grep -q '^Signature verification: ok' <<<"$out"; then
        ok "$(basename "$f"): signed, the signature verifies"
      else
        fail "$(basename "$f"): no valid signature"; sed 's/^/      /' <<<"$out" | tail -n 5
      fi
    done
    ;;
  file-versions)
    version=$1 msi=$2; shift 2
    [ -f "$msi" ] || { echo "SKIP: not built: $msi"; exit 77; }
    tables=$(mktemp -d)
    trap 'rm -rf "$tables"' EXIT
    msiinfo export "$msi" File | tr -d '\r' | tail -n +4 >"$tables/file"
    msiinfo export "$msi" MsiFileHash | tr -d '\r' | tail -n +4 | cut -f1 >"$tables/hash"
    declare -A image=()
    for id in "$@"; do image[$id]=1; done
    # Empty columns stay columns: tabs as "|" (read joins runs of tabs).
    while IFS='|' read -r id _component _name _size fversion language _rest; do
      if [ -n "${image[$id]:-}" ]; then
        [ "$fversion" = "$version" ] && [ -n "$language" ] &&
          ok "$id: version $fversion, language $language" ||
          fail "$id: version '$fversion' language '$language', expected $version"
        grep -qx -F "$id" "$tables/hash" && fail "$id: a versioned file with a hash in MsiFileHash"
        unset "image[$id]"
      elif [ -n "$fversion" ]; then
        fail "$id: an unversioned file given version '$fversion'"
      fi
    done < <(tr '\t' '|' <"$tables/file")
    for id in "${!image[@]}"; do fail "$id: not in the File table"; done
    ;;
  sample-builds)
    cxx=$1 samples=$2
    copy=$(mktemp -d)
    trap 'rm -rf "$copy"' EXIT
    cp -r "$samples/." "$copy/"
    # The command of README.txt: g++ -O2 -static -I. co_client.cpp -o co_client.exe -lole32 -loleaut32 -luuid
    if (cd "$copy" && "$cxx" -O2 -static -I. co_client.cpp -o co_client.exe -lole32 -loleaut32 -luuid) \
         >"$copy/build.log" 2>&1 && [ -s "$copy/co_client.exe" ]; then
      ok "samples/co_client.cpp builds with README.txt's command ($(basename "$cxx"))"
    else
      fail "samples/co_client.cpp does not build with README.txt's command ($(basename "$cxx"))"
      sed 's/^/      /' "$copy/build.log" | head -n 15
    fi
    ;;
  *) echo "usage: $0 signed CERT FILE... | file-versions VERSION MSI IMAGE... | sample-builds CXX SAMPLES" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ]
