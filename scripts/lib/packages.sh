# Installs the Debian packages that are missing; sudo only when not root.
# Usage: need_packages pkg...
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(cmake make g++ googletest libbenchmark-dev)
# The Windows builds and Wine to run them: 64-bit, and 32-bit (i386); wixl
# makes the MSI packages, msitools completes their tables, osslsigncode
# signs the images and packages with a certificate openssl makes; the setup
# window's test runs on a virtual X display (xvfb), captured with
# imagemagick (x11-utils to look at it by hand: xwininfo -root -tree).
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64 wine32:i386 wixl msitools osslsigncode openssl
  xvfb imagemagick x11-utils)
