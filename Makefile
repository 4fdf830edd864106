# make test  - install what is missing, build, run every test (unit and end-to-end)
# make run   - install what is missing, build, start `velmora-daemon --mcp`
# make bench - build and run the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test unit e2e run bench clean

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

test: unit e2e

run: build
	@exec $(BUILD)/velmora-daemon --mcp

bench:
	@bash scripts/setup.sh --bench
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@bash bench/run.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench
