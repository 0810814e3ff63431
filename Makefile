# The README's commands. Every target installs what is missing first.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
CLANG_BUILD ?= build-clang
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
WERROR     ?=
CMAKE_OPTS  = -DTOLLMARK_WERROR=$(if $(WERROR),ON,OFF)
CONFIG     ?= config/default.yaml

.PHONY: all bootstrap configure build proxy test sanitize test-clang fuzz bench soak run clean \
	format-check

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_OPTS) >/dev/null

# Everything: the proxy, the tests and the benchmarks.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The proxy alone, for `make run`.
proxy: configure
	@cmake --build $(BUILD) --target tollmark -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

sanitize: bootstrap
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLMARK_SANITIZE=ON \
		-DTOLLMARK_BENCH=OFF $(CMAKE_OPTS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# The whole tree built with clang and libstdc++ (benchmarks built, not run); its tests run.
test-clang: bootstrap
	@CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_OPTS) >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)
	@ctest --test-dir $(CLANG_BUILD) --output-on-failure -j $(JOBS)

# The libFuzzer targets of tests/fuzz (clang, AddressSanitizer and UBSan), each
# run FUZZ_SECONDS seconds on a copy of its corpus; fails on any finding.
fuzz: bootstrap
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTOLLMARK_FUZZ=ON $(CMAKE_OPTS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# Every C++ file that git tracks is laid out as .clang-format says; lists the
# files that are not (clang-format -i FILE lays one out).
format-check: bootstrap
	@git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

# Builds the proxy (not the tests) and starts it in the foreground on
# $(CONFIG); Ctrl-C stops it.
run: proxy
	@$(BUILD)/src/main/tollmark --config $(CONFIG)

# Benchmarks run one after another so that they do not disturb each other.
bench: build
	@cmake --build $(BUILD) --target bench -j 1

# The real binary for SOAK_SECONDS under mixed load and faults, then a check of
# its descriptors, memory and counters (bench/soak). Not part of `make test`.
SOAK_SECONDS ?= 120
soak: build
	@SOAK_SECONDS=$(SOAK_SECONDS) $(BUILD)/bench/soak/soak $(BUILD)/src/main/tollmark

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(CLANG_BUILD)
