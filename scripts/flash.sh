#!/usr/bin/env bash
# Writes the image to an STM32F4-Discovery over its ST-LINK: st-flash if present, else openocd.
set -euo pipefail
bin=${1:?usage: flash.sh quilmor.bin}
elf=${bin%.bin}.elf

if command -v st-flash >/dev/null 2>&1; then
  if ! st-info --probe 2>/dev/null | grep -q 'chipid'; then
    echo "flash: no ST-LINK board found (st-info --probe saw none). Connect the Discovery's USB (CN1) and try again." >&2
    exit 1
  fi
  exec st-flash --reset write "$bin" 0x08000000
elif command -v openocd >/dev/null 2>&1; then
  exec openocd -f board/stm32f4discovery.cfg -c "program $elf verify reset exit"
else
  echo "flash: neither st-flash nor openocd is installed; run: sudo apt-get install stlink-tools" >&2
  exit 1
fi
