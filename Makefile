# make demo   installs what is missing, builds the release configuration and runs
#             kor-agent demo (a live backup of an ext4 image, proven by e2fsck).
# make test   installs what is missing, builds and runs the whole suite under
#             AddressSanitizer + UBSan, then under ThreadSanitizer.
# make debug | asan | tsan | release   build one configuration.
# make format | format-check | check-names
SHELL := /bin/bash
JOBS ?= $(shell nproc)

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: deps debug asan tsan release test test-asan test-tsan format format-check clean

deps:
	@bash scripts/install-deps

debug asan tsan release: deps
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)

.PHONY: demo
demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target kor-agent
	build/release/agent/kor-agent demo

# make bench: the release build, then the driver benchmarks and one table of
# ratios against the baselines measured in the same run (bench/report.py).
.PHONY: bench
bench: release
	python3 bench/report.py build/release

test-asan: asan
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

test-tsan: tsan
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# test-fuzz: a short run of the control-device fuzzer (clang; skipped
# loudly without it).
.PHONY: test-fuzz
test-fuzz: deps
	tests/fuzz/run 20

# check-names: the driver uses nothing the kernel layer offers beyond Linux
# 3.10 (scripts/check-driver-names), and the check itself still catches a
# planted use.
.PHONY: check-names
check-names: deps
	@python3 scripts/check-driver-names
	@python3 scripts/check-driver-names --self-test

test: format-check check-names test-asan test-tsan test-fuzz

# make reliability: sweeps, fault scenarios, stress, oracle and fuzzing at
# full length, then their figures (scripts/reliability).
.PHONY: reliability
reliability: asan tsan
	bash scripts/reliability

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs -r clang-format -i

format-check:
	@bad=$$(git ls-files '*.cpp' '*.h' '*.c' | xargs -r clang-format --dry-run -Werror 2>&1 | grep -c 'error:' || true); \
	if [ "$$bad" != "0" ]; then git ls-files '*.cpp' '*.h' '*.c' | xargs -r clang-format --dry-run -Werror; exit 1; fi

clean:
	rm -rf build
