# Entry points; everything builds out of tree under build*/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The packages each job installs (scripts/deps.sh), and the build settings it needs. A plain
# build has the tests and benchmarks too.
DEPS = test
JOB_FLAGS =
# Settings only for a build directory that does not exist yet.
FRESH_FLAGS =

.PHONY: deps configure build test demo deb sanitize tsan fuzz bench exports clean

deps:
	@scripts/deps.sh all

configure:
	@scripts/deps.sh $(DEPS)
	cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(FRESH_FLAGS)) $(JOB_FLAGS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: DEPS = test
test: JOB_FLAGS = -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=ON
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The demo needs neither the tests nor the benchmarks; a build directory made before keeps
# what it has.
demo: DEPS = demo
demo: FRESH_FLAGS = -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF
demo: build
	@scripts/demo.sh $(BUILD)

# Debian packages into $(BUILD)/packages, checked by lintian; the test packages_install
# installs them into a scratch root.
deb:
	@scripts/deps.sh deb
	@JOBS=$(JOBS) scripts/deb.sh $(BUILD)

# AddressSanitizer + UndefinedBehaviorSanitizer in their own build directory.
sanitize:
	@scripts/deps.sh test
	cmake -S . -B build-sanitize -DQEL_SANITIZE=ON -DQEL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS) --timeout 900

# ThreadSanitizer over the tests that run threads against each other: the programs labelled
# "concurrency" (qel_add_test(... CONCURRENCY ...) in tests/).
tsan:
	@scripts/deps.sh test
	cmake -S . -B build-tsan -DQEL_TSAN=ON -DQEL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 900 -L concurrency

fuzz:
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQEL_FUZZ=ON -DQEL_INTERPOSE_ALLOCATOR=OFF -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_config_loader fuzz_ipc_decoder fuzz_dlt_decode fuzz_ipc_log_server fuzz_printf_format fuzz_dlt_control
	mkdir -p build-fuzz/corpus/config_loader build-fuzz/corpus/ipc_decoder build-fuzz/corpus/dlt_decode
	build-fuzz/tests/fuzz/fuzz_config_loader -max_total_time=$${FUZZ_TIME:-180} build-fuzz/corpus/config_loader tests/fuzz/corpus/config_loader
	build-fuzz/tests/fuzz/fuzz_ipc_decoder -max_total_time=$${FUZZ_TIME:-180} -rss_limit_mb=512 build-fuzz/corpus/ipc_decoder tests/fuzz/corpus/ipc_decoder
	ASAN_OPTIONS=quarantine_size_mb=16 build-fuzz/tests/fuzz/fuzz_dlt_decode -max_total_time=$${FUZZ_TIME:-180} -rss_limit_mb=256 -timeout=10 -max_len=131072 build-fuzz/corpus/dlt_decode tests/fuzz/corpus/dlt_decode
	mkdir -p build-fuzz/corpus/ipc_log_server
	build-fuzz/tests/fuzz/fuzz_ipc_log_server -max_total_time=$${FUZZ_TIME:-180} -rss_limit_mb=512 build-fuzz/corpus/ipc_log_server tests/fuzz/corpus/ipc_log_server
	mkdir -p build-fuzz/corpus/printf_format
	build-fuzz/tests/fuzz/fuzz_printf_format -max_total_time=$${FUZZ_TIME:-180} -rss_limit_mb=512 build-fuzz/corpus/printf_format tests/fuzz/corpus/printf_format
	mkdir -p build-fuzz/corpus/dlt_control
	build-fuzz/tests/fuzz/fuzz_dlt_control -max_total_time=$${FUZZ_TIME:-180} -rss_limit_mb=512 build-fuzz/corpus/dlt_control tests/fuzz/corpus/dlt_control

# Rewrites tests/install/exported_symbols.txt from the library (after an intended interface change).
exports: build
	cmake --build $(BUILD) --target exports

bench: build
	@for b in $$(find $(BUILD)/bench -name 'bench_*' -type f -perm -u+x | sort); do echo "== $$b"; $$b; done

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
