#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing TalJsCard need.
# Runs as root (or through sudo when it is there); safe to run again.
set -euo pipefail

packages=(
  # build
  g++ clang cmake ninja-build pkg-config
  libpcsclite-dev libssl-dev zlib1g-dev nlohmann-json3-dev libcpp-httplib-dev libboost-dev
  qt6-base-dev qt6-svg-dev libxcb1-dev
  libkainjow-mustache-dev libcli11-dev libudev-dev clang-tidy
  # the download check's libgcrypt form (the Windows build's), tested here beside OpenSSL's
  libgcrypt20-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  # the smart-card service with the virtual reader driver, and a plain PC/SC client
  pcscd libpcsclite1 vsmartcard-vpcd pcsc-tools
  # download keys as the tests make them: FAT images filled without mounting, mounted through FUSE
  dosfstools mtools fusefat
  # an X server without a screen, for the dialog and the tray as a desktop shows them, with a
  # tray host and a notification service as desktops run them
  xvfb xauth trayer dunst
  # real mouse clicks and keys on that X server, as a user gives them
  xdotool
  # a private message bus for the service query's test
  dbus
  # the page's JavaScript client, tested with Node's own test runner, and the demonstration page
  # in a real browser (playwright-core comes from npm at build time)
  nodejs chromium curl
  # a certificate for the demonstration page served over HTTPS in the browser's test
  openssl
  # manual pages from the programs' --help, and the Debian package's checker
  help2man lintian
  # the Windows build (mingw-w64, posix threads; googletest from its sources), Wine to run its
  # tests, debootstrap for the Debian 13 chroot whose Wine reaches pcscd, NSIS for the installer;
  # libgcrypt for the download check
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev googletest wine64
  debootstrap nsis
)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# npm comes with Node.js where Node.js comes from its own project's packages (which conflict with
# Debian's npm); Debian's own nodejs needs Debian's npm beside it.
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    npm >/dev/null
fi

# The virtual reader driver listens on ports 35963 and 35964, inside the range the kernel hands
# out to outgoing connections: a client socket that happens to get one of them (a test's HTTP
# client, a browser's connection) keeps pcscd's virtual readers from starting ("Address already
# in use" in its log). They are kept out of that range for as long as the machine runs.
reserved_file=/proc/sys/net/ipv4/ip_local_reserved_ports
reserved=$(cat "$reserved_file" 2>/dev/null || true)
if [ -e "$reserved_file" ] && ! grep -q "35963" <<<"$reserved"; then
  wanted="35963-35964"
  [ -n "$reserved" ] && wanted="$reserved,35963-35964"
  if ! echo "$wanted" | "${as_root[@]}" tee "$reserved_file" >/dev/null 2>&1; then
    echo "warning: could not keep ports 35963-35964 out of the outgoing range; a test may" \
      "then find pcscd without its virtual readers" >&2
  fi
fi
