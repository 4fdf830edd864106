# make test   - install what is missing, build, run every test (unit, end-to-end,
#               and each fuzz target for a few seconds on its seed corpus)
# make run    - build the daemon and become `velmora-daemon --mcp`: an MCP client's
#               server command (stdout holds only JSON-RPC; see scripts/run.sh)
# make bench  - install the peers, build and run the benchmarks, print one table
# make fuzz   - run each fuzz target for FUZZ_SECONDS (default 300), saved crashes first
# make stress - kill the daemon at random moments while a client authors claims;
#               check every acknowledged claim survives and every store opens
# make asan   - build under AddressSanitizer+UBSan in $(BUILD)-asan (clang 16), run the
#               unit suites, the end-to-end suite and a short stress run against it
# make tsan   - the same under ThreadSanitizer in $(BUILD)-tsan
# make thread-safety - compile the unified index and what it builds on with
#               clang 16 in $(BUILD)-tsa, whose lock analysis fails the build
#               on a guarded member reached without its mutex
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 10
STRESS_ROUNDS ?= 20
SANITIZE_STRESS_ROUNDS ?= 3
# The fuzz targets build with clang in a tree of their own, at -O1 so the
# sanitizers stay fast to compile and to run.
FUZZ_CMAKE = cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O1 -gline-tables-only" \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_FUZZ=ON

.PHONY: all setup configure build test unit e2e run bench clean fuzz-build fuzz-smoke fuzz stress asan tsan thread-safety

all: build

setup:
	@bash scripts/setup.sh

configure:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: setup configure
	@cmake --build $(BUILD) -j $(JOBS)

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

e2e: build
	@if [ -f tests/e2e/package.json ]; then \
	  cd tests/e2e && VELMORA_DAEMON_BIN=$(abspath $(BUILD))/velmora-daemon node --test --test-concurrency=1; \
	fi

test: unit e2e fuzz-smoke thread-safety

fuzz-build: setup
	@$(FUZZ_CMAKE) >/dev/null
	@cmake --build $(BUILD)-fuzz --target fuzz -j $(JOBS)

fuzz-smoke: fuzz-build
	@bash fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	@bash fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS) --replay

# Only clang checks the lock marks (velmora_common/thread_annotations.hpp);
# the libraries whose state carries them are built, no tests.
thread-safety: setup
	@cmake -S . -B $(BUILD)-tsa -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_BUILD_TYPE=Debug -DVELMORA_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-tsa --target velmora_rag velmora_compose -j $(JOBS)

stress: build
	@python3 tests/stress/kill_restart.py --daemon $(abspath $(BUILD))/velmora-daemon --rounds $(STRESS_ROUNDS)

# Sanitized runs are slow to build and to run, so they stay out of `make test`.
asan: setup
	@bash scripts/sanitize.sh address $(BUILD)-asan $(JOBS) $(SANITIZE_STRESS_ROUNDS)

tsan: setup
	@bash scripts/sanitize.sh thread $(BUILD)-tsan $(JOBS) $(SANITIZE_STRESS_ROUNDS)

# An MCP client's server command: nothing but the daemon's JSON-RPC lines on
# stdout, and only the daemon's target built. The recipe's process becomes the
# daemon; make passes SIGTERM on to it, and the parent death signal ends it
# (or the build before it) when make itself is killed (see scripts/run.sh).
run:
	@exec setpriv --pdeathsig TERM env CMAKE_FLAGS='$(CMAKE_FLAGS)' bash scripts/run.sh '$(BUILD)' '$(JOBS)'

bench:
	@bash scripts/setup.sh --bench
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@bash bench/run.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan $(BUILD)-tsa
