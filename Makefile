# Quilmor: thin wrapper over CMake. Two builds: the ARM image (build/arm) and the host side
# (build/host: the virtual board, quilmor-sim, tests).
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
ARM_DIR := build/arm
HOST_DIR := build/host
IMAGE := $(ARM_DIR)/quilmor.elf
# Sub-makes of the CMake builds stay quiet about the directories they enter.
MAKEFLAGS += --no-print-directory
CMAKE_CONFIGURE := cmake --no-warn-unused-cli -Wno-dev

.PHONY: all setup image host test test-asan run serve debug bench soak mutants fuzz flash clean

all: image host

setup:
	@scripts/setup.sh

image: setup
	@$(CMAKE_CONFIGURE) -S . -B $(ARM_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) > /dev/null
	@cmake --build $(ARM_DIR) -j $(JOBS)
	@scripts/size.sh $(IMAGE)

host: setup
	@$(CMAKE_CONFIGURE) -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUILMOR_IMAGE=$(abspath $(IMAGE)) > /dev/null
	@cmake --build $(HOST_DIR) -j $(JOBS)

test: image host
	@scripts/run-tests.sh $(HOST_DIR) $(JOBS)

# The host side again with AddressSanitizer and UndefinedBehaviorSanitizer, in its own build
# directory (its programs in build/asan/bin), and the whole suite on it.
ASAN_DIR := build/asan
test-asan: image setup
	@$(CMAKE_CONFIGURE) -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUILMOR_SANITIZE=ON -DQUILMOR_IMAGE=$(abspath $(IMAGE)) > /dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 scripts/run-tests.sh $(ASAN_DIR) $(JOBS)

# The demo on the virtual board: live and paced to real time in a terminal, a plain log without
# one (CI). `make run RUN_ARGS=--interactive` lets you be the Nunchuk instead.
DEMO := sim/app/demo.scn
run: image host
	@if [ -n "$(RUN_ARGS)" ]; then build/bin/quilmor-sim --image $(IMAGE) $(RUN_ARGS); \
	 elif [ -t 1 ]; then build/bin/quilmor-sim --image $(IMAGE) --scenario $(DEMO) --realtime; \
	 else build/bin/quilmor-sim --image $(IMAGE) --scenario $(DEMO) --log; fi

# The web twin: the arm in a browser at the address it prints (this machine only; see the README
# to open it to a LAN). `make serve SERVE_ARGS="--scenario sim/app/demo.scn --record my.scn"`.
SERVE_PORT ?= 8018
serve: image host
	@build/bin/quilmor-sim --image $(IMAGE) --serve $(SERVE_PORT) $(SERVE_ARGS)
# Both sides of a debugging session: the board with the demo, waiting on a GDB port, and
# gdb-multiarch attached to it with the image's symbols. GDB_PORT to choose the port.
GDB_PORT ?= 3333
debug: image host
	@build/bin/quilmor-sim --image $(IMAGE) --scenario $(DEMO) --gdb $(GDB_PORT) --trace build/debug-trace.jsonl & \
	 sleep 0.5; gdb-multiarch -q -ex "target remote :$(GDB_PORT)" $(IMAGE); wait

bench: image host
	@scripts/setup.sh --with-optional || echo "bench: optional tools missing; the QEMU comparison is skipped"
	@for b in build/bin/bench_*; do [ -x "$$b" ] && [ "$$b" != build/bin/bench_soak ] && "$$b"; done; true

# A steered, switched-on arm for SOAK_HOURS emulated hours, its invariants checked as it runs;
# prints the emulated/wall ratio and the peak memory beside a one-minute run's.
SOAK_HOURS ?= 24
soak: image host
	@build/bin/bench_soak --hours $(SOAK_HOURS)

# Fast-forward against the engine on MUTANTS seeded single-byte changes of the image (the
# suite runs a few dozen): prints how many faulted and how many traces differ.
MUTANTS ?= 600
mutants: image host
	@QUILMOR_MUTANTS=$(MUTANTS) $(HOST_DIR)/test_exactness >$(HOST_DIR)/mutants.log 2>&1; rc=$$?; \
	  grep -E '^\[ mutants|byte at' $(HOST_DIR)/mutants.log; echo "(full log: $(HOST_DIR)/mutants.log)"; exit $$rc

# Each fuzz target for FUZZ_SECONDS, from the corpus in fuzz/corpus/ (new finds go to
# build/fuzz/corpus-*, to be merged into the tree's corpus when they add coverage).
FUZZ_SECONDS ?= 60
FUZZ_DIR := build/fuzz
fuzz:
	@scripts/setup.sh --with-fuzz
	@$(CMAKE_CONFIGURE) -S fuzz -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ > /dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for t in $(FUZZ_DIR)/fuzz_*; do n=$${t##*/fuzz_}; mkdir -p $(FUZZ_DIR)/corpus-$$n; \
	  echo "fuzz: $$n for $(FUZZ_SECONDS) s"; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(FUZZ_DIR)/corpus-$$n fuzz/corpus/$$n 2>&1 | tail -12 || exit 1; done

flash: image
	@scripts/flash.sh $(ARM_DIR)/quilmor.bin

clean:
	@rm -rf build
