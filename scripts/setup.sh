#!/usr/bin/env bash
# Checks for the Debian packages that the build needs and installs the missing ones
# (with apt-get when run as root, otherwise printing the exact command to run).
set -euo pipefail

packages=(
  gcc-arm-none-eabi
  libnewlib-arm-none-eabi
  libstdc++-arm-none-eabi-newlib
  libunicorn-dev
  cmake
  make            # run this script directly on a bare machine: it brings make too
  g++
  pkg-config
  libgtest-dev
  libgmock-dev
  libcpp-httplib-dev   # the web twin (quilmor-sim --serve): its HTTP server
  nlohmann-json3-dev   # ... and its JSON
  chromium             # the web twin's tests in a real browser, headless
  chromium-driver
  python3-selenium
  python3-matplotlib   # scripts/plot-trace
  libcapstone-dev # fault reports disassemble the faulting instruction
  gdb-multiarch   # the tests drive a real GDB against quilmor-sim --gdb
  sigrok-cli      # the tests decode the pin waveforms with sigrok's decoders
)
# Optional tools: flashing a real board, and the speed reference of `make bench`.
optional=(stlink-tools qemu-system-arm)
# Fuzzing (`make fuzz`): clang with libFuzzer, whose runtime clang only recommends.
fuzz=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
extra=()
case "${1:-}" in
  --with-optional) extra=("${optional[@]}") ;;
  --with-fuzz) extra=("${fuzz[@]}") ;;
esac
if [ ${#extra[@]} -gt 0 ]; then
  for p in "${extra[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: these packages are missing; install them with:"
  echo "  sudo apt-get install ${missing[*]}"
  exit 1
fi
