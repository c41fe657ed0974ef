#!/usr/bin/env bash
# Builds the Debian package from a configured build folder (default: build), checks it with
# lintian (no error allowed), installs it on this machine with dpkg and asks the installed
# program its version.
#   scripts/package-check.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi

(cd "$build" && rm -f taljscard_*.deb && cpack -G DEB >/dev/null)
package=$(ls "$build"/taljscard_*.deb)
echo "== lintian $package"
lintian --fail-on error "$package"
echo "== dpkg -i $package"
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "$PWD/$package" >/dev/null
installed=$(/usr/bin/taljscard --version)
echo "$installed"
[ "$installed" = "taljscard 1.1.1" ]
