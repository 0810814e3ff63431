# The README's commands. Every target installs what is missing first.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
CLANG_BUILD ?= build-clang
JOBS       ?= $(shell nproc)
WERROR     ?=
CMAKE_OPTS  = -DTOLLMARK_WERROR=$(if $(WERROR),ON,OFF)
CONFIG     ?= config/default.yaml

.PHONY: all bootstrap build test sanitize test-clang bench run clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_OPTS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

sanitize: bootstrap
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLMARK_SANITIZE=ON \
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# The whole tree built with clang and libstdc++ (benchmarks built, not run); its tests run.
test-clang: bootstrap
	@CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_OPTS) >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)
	@ctest --test-dir $(CLANG_BUILD) --output-on-failure -j $(JOBS)

# Builds and starts the proxy in the foreground on $(CONFIG); Ctrl-C stops it.
run: build
	@$(BUILD)/src/main/tollmark --config $(CONFIG)

# Benchmarks run one after another so that they do not disturb each other.
bench: build
	@cmake --build $(BUILD) --target bench -j 1

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(CLANG_BUILD)
