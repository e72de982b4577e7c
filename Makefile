# make run   : install what is missing, build, write .env when absent, serve on :8080 for localhost
# make test  : install what is missing, build, run every test
# make build : build only; the binary is build/harrowgap
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

.env:
	@scripts/write-env.sh

run: build .env
	mkdir -p data
	./$(BUILD)/harrowgap

test: build
	@scripts/install-test-peers.sh
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@scripts/install-test-peers.sh
	bench/run.sh

clean:
	rm -rf $(BUILD)
