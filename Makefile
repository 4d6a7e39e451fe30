# Entry points; everything builds out of tree under build*/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test demo sanitize tsan fuzz bench exports clean

deps:
	@scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@scripts/demo.sh $(BUILD)

# AddressSanitizer + UndefinedBehaviorSanitizer in their own build directory.
sanitize:
	@scripts/deps.sh
	cmake -S . -B build-sanitize -DQEL_SANITIZE=ON -DQEL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS) --timeout 900

# ThreadSanitizer over the tests that run threads against each other: the programs labelled
# "concurrency" (qel_add_test(... CONCURRENCY ...) in tests/).
tsan:
	@scripts/deps.sh
	cmake -S . -B build-tsan -DQEL_TSAN=ON -DQEL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 900 -L concurrency

fuzz:
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQEL_FUZZ=ON -DQEL_INTERPOSE_ALLOCATOR=OFF -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_config_loader fuzz_ipc_decoder fuzz_dlt_decode fuzz_ipc_log_server fuzz_printf_format
	mkdir -p build-fuzz/corpus/config_loader build-fuzz/corpus/ipc_decoder build-fuzz/corpus/dlt_decode
	build-fuzz/tests/fuzz/fuzz_config_loader -max_total_time=$${FUZZ_TIME:-180} build-fuzz/corpus/config_loader tests/fuzz/corpus/config_loader
	build-fuzz/tests/fuzz/fuzz_ipc_decoder -max_total_time=$${FUZZ_TIME:-180} -rss_limit_mb=512 build-fuzz/corpus/ipc_decoder tests/fuzz/corpus/ipc_decoder
	build-fuzz/tests/fuzz/fuzz_dlt_decode -max_total_time=$${FUZZ_TIME:-180} -rss_limit_mb=1024 build-fuzz/corpus/dlt_decode tests/fuzz/corpus/dlt_decode
	mkdir -p build-fuzz/corpus/ipc_log_server
	build-fuzz/tests/fuzz/fuzz_ipc_log_server -max_total_time=$${FUZZ_TIME:-180} -rss_limit_mb=512 build-fuzz/corpus/ipc_log_server tests/fuzz/corpus/ipc_log_server
	mkdir -p build-fuzz/corpus/printf_format
	build-fuzz/tests/fuzz/fuzz_printf_format -max_total_time=$${FUZZ_TIME:-180} -rss_limit_mb=512 build-fuzz/corpus/printf_format tests/fuzz/corpus/printf_format

# Rewrites tests/install/exported_symbols.txt from the library (after an intended interface change).
exports: build
	cmake --build $(BUILD) --target exports

bench: build
	@for b in $$(find $(BUILD)/bench -name 'bench_*' -type f -perm -u+x | sort); do echo "== $$b"; $$b; done

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
