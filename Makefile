# The two set-up commands: `make run` and `make test`. Both install what they
# need first (scripts/install-deps.sh is idempotent).

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build run test bench bench-proxy bench-hook bench-abuse clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/zentu-proxy

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# Proxy overhead side by side with a mock upstream, with the proxy built
# from the git ref PREVIOUS (default main; PREVIOUS= leaves it out) and with
# HAProxy and nginx as plain reverse proxies (installed here when missing),
# plus the cost of each stage of the road: one set of tables. Release builds of their
# own; not part of CI.
PREVIOUS ?= main
bench-proxy: deps
	@command -v haproxy >/dev/null && command -v nginx >/dev/null || \
	  $(SUDO) apt-get install -y --no-install-recommends haproxy nginx
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-bench -j $(JOBS) --target zentu-proxy mock_upstream proxy_overhead bench_heavy_stages \
	  bench_road_stages
	@previous=""; \
	  if [ -n "$(PREVIOUS)" ]; then previous="$$(bash bench/build_previous.sh build-bench '$(PREVIOUS)')" || exit 1; fi; \
	  bash bench/proxy_overhead.sh build-bench "$$previous"

# What one Claude Code tool call waits for: `hook claude-code` against a live
# proxy and with none, beside `--version` and /bin/true (medians of RUNS=50
# runs). Release build of its own; not part of CI.
bench-hook: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-bench -j $(JOBS) --target zentu-proxy mock_upstream
	@bash bench/hook.sh build-bench

# The proxy under abuse and long runs (an 8 MiB event, 20,000 slow clients,
# a soak of 1 M unique prompts), against the real binary. Release build of
# its own; not part of CI; takes several minutes.
bench-abuse: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-bench -j $(JOBS) --target zentu-proxy mock_upstream slow_clients soak
	@bash bench/abuse.sh build-bench

clean:
	rm -rf $(BUILD)
