# The two commands of the README: `make run` and `make test`; `make tsan` runs the suite under
# ThreadSanitizer in its own build folder, `make sanitize` under AddressSanitizer and
# UndefinedBehaviorSanitizer (built with clang, which also builds the fuzz harnesses).
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
STORAGE ?= $(CURDIR)/.pexon-storage
TSAN_BUILD_DIR ?= build-tsan
SANITIZE_BUILD_DIR ?= build-sanitize
# Leaks are not failures here (threads the engine abandons at exit keep their memory); every
# other report is, and undefined behaviour stops the process.
SANITIZE_RUN_OPTIONS ?= ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_SUPPRESSIONS ?= $(CURDIR)/scripts/tsan-suppressions.txt
# Any report fails the process that made it (exit status 66), and with it its test; the engine
# children of the tests get the same settings.
TSAN_RUN_OPTIONS ?= suppressions=$(TSAN_SUPPRESSIONS) exitcode=66 second_deadlock_stack=1 history_size=4

.PHONY: setup configure build test run clean tsan sanitize

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	@BUILD_DIR=$(BUILD_DIR) STORAGE=$(STORAGE) bash scripts/run.sh

tsan: setup
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXON_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	@cd $(TSAN_BUILD_DIR) && TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" ctest --output-on-failure -j $(JOBS) --timeout 900

sanitize: setup
	@CC=clang CXX=clang++ cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXON_SANITIZE=address >/dev/null
	@cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	@cd $(SANITIZE_BUILD_DIR) && $(SANITIZE_RUN_OPTIONS) ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf $(BUILD_DIR) $(TSAN_BUILD_DIR) $(SANITIZE_BUILD_DIR)
