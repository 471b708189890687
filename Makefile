# make run: set up and start the program. make test: set up and run every test.
MAIL_WERROR ?= OFF
FUZZ_SECONDS ?= 20
FUZZ_HOURS ?= 1
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export ASAN_OPTIONS ?= detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/lsan.supp
JOBS ?= $(shell nproc)
# The test builds compile each target's sources in batches (cmake/Mail.cmake); MAIL_UNITY=OFF
# builds file by file, as `cmake --preset` does unless told otherwise.
MAIL_UNITY ?= ON

.PHONY: deps run release test debug fuzz fuzz-run fuzz-long bench servers format demo

deps:
	./scripts/install-deps

release: deps
	cmake --preset release -DMAIL_WERROR=$(MAIL_WERROR) >/dev/null
	cmake --build --preset release -j $(JOBS)

run: release
	./build/release/src/shell/lumenpost

# A seeded demo account in a private keyring and data folder under build/demo, then the window.
demo: release
	./scripts/demo

debug: deps
	cmake --preset debug -DMAIL_WERROR=$(MAIL_WERROR) -DMAIL_UNITY=$(MAIL_UNITY) >/dev/null
	cmake --build --preset debug -j $(JOBS)

fuzz: deps
	cmake --preset fuzz -DMAIL_WERROR=$(MAIL_WERROR) -DMAIL_UNITY=$(MAIL_UNITY) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

fuzz-run: fuzz
	./scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

# A long campaign over every target (FUZZ_HOURS of all cores); minimised corpora go to fuzz/corpus.
fuzz-long: fuzz
	./scripts/fuzz-campaign build/fuzz $(FUZZ_HOURS)

servers: deps
	./scripts/test-servers start

test: debug fuzz servers
	cd build/debug && ctest --output-on-failure -j $(JOBS) --timeout 1500
	./scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

bench: release
	./scripts/run-benchmarks build/release

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
