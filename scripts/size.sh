#!/usr/bin/env bash
# Prints the image's flash and RAM use: flash holds the code, constants and the load image of
# the initialised data; RAM the data, the zero-initialised data and the heap+stack reservation.
set -euo pipefail
elf=${1:?usage: size.sh quilmor.elf}
arm-none-eabi-size -A -d "$elf" | awk -v elf="$elf" '
  function in_flash(a) { return a >= 134217728 && a < 135266304 }   # 0x08000000, 1 MB
  function in_ram(a)   { return a >= 536870912 && a < 537001984 }   # 0x20000000, 128 KB
  $1 == ".data"             { data = $2 }
  $1 == ".bss"              { bss = $2 }
  $1 == "._user_heap_stack" { reserve = $2 }
  NF == 3 && $3 ~ /^[0-9]+$/ && in_flash($3) { code += $2 }
  NF == 3 && $3 ~ /^[0-9]+$/ && in_ram($3)   { ram += $2 }
  END {
    flash = code + data
    printf "%s\n", elf
    printf "  flash %7d bytes of 1024 KB (%.2f%%): code and constants %d, initialised data %d\n", flash, flash * 100 / 1048576, code, data
    printf "  RAM   %7d bytes of  128 KB (%.2f%%): data %d, zero-initialised %d, heap+stack reservation %d\n", ram, ram * 100 / 131072, data, bss, reserve
  }'
