# make run   : install what is missing, build the server alone, write .env when absent, serve on
#              127.0.0.1:8080 (open http://localhost:8080/lnaddress)
# make test  : install what is missing, build, check the include layers, run every
#              test (end-to-end suites on the optimised server, unit tests under
#              the sanitizers)
# make build : build only; the binary is build/harrowgap
# make sanitize : the unit tests under ASan+UBSan (build-asan/) and the
#                 concurrency tests under TSan (build-tsan/); make test runs it
# make fuzz  : builds the libFuzzer targets with clang (fuzz/) and runs each
#              for FUZZ_SECONDS
JOBS ?= $(shell nproc)
# Compile jobs: one per core, but no more than one per 1.5 GB of free memory
# (a batch of sources under ASan takes up to about 1 GB).
BUILD_JOBS ?= $(shell n=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 1500000)}' /proc/meminfo); \
  [ "$$m" -ge 1 ] 2>/dev/null || m=1; [ "$$m" -lt "$$n" ] && n=$$m; echo $$n)
# make test builds its trees from scratch: each target compiles in batches
# (HG_UNITY, see cmake/hg.cmake).
UNITY ?= ON
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Failing tests are the sanitizers' reports; end-to-end tests need the
# server binary, which these folders do not build.
SAN_CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600

.PHONY: deps build server run test sanitize asan tsan fuzz bench clean

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DHG_UNITY=$(UNITY)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(BUILD_JOBS)

# The server binary alone: no test or fuzz program.
server: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(BUILD_JOBS) --target harrowgap

.env:
	@scripts/write-env.sh

run: server .env
	mkdir -p data
	./$(BUILD)/harrowgap

# The optimised tree serves the end-to-end suites (they run the server
# binary); every unit test and fuzz replay runs once, under ASan+UBSan, and
# the concurrency tests again under TSan.
test: server
	scripts/check-layers.sh
	@scripts/install-test-peers.sh
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -R '^e2e_'
	$(MAKE) sanitize

sanitize: asan tsan

asan: deps
	@scripts/install-test-peers.sh
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DHG_SANITIZE=ON -DHG_UNITY=$(UNITY)
	cmake --build $(ASAN_BUILD) -j $(BUILD_JOBS) --target unit_tests
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(SAN_CTEST) -E '^e2e_|_NOT_BUILT$$'

tsan: deps
	@scripts/install-test-peers.sh
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DHG_TSAN=ON -DHG_UNITY=$(UNITY)
	cmake --build $(TSAN_BUILD) -j $(BUILD_JOBS) --target concurrency_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  $(SAN_CTEST) -E '^e2e_|_NOT_BUILT$$|^fuzz_replay_'

fuzz: deps
	@scripts/install-fuzz-deps.sh
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} fuzz/run.sh

bench: build
	@scripts/install-test-peers.sh
	bench/run.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
