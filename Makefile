# Two commands for a fresh Debian machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps configure build run test bench fuzz format format-check asan tsan clean install deb

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS) --target kevo-proxy mock-upstream

run: build
	./$(BUILD)/kevo-proxy --headless

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd tests/web && npm ci --no-audit --no-fund --loglevel=error
	cd tests/sdk && npm ci --no-audit --no-fund --loglevel=error
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The program, its window module, desktop entry, icons, user unit and man page
# under PREFIX (DESTDIR staged installs too).
install: build
	cmake --build $(BUILD) --target kevo_package_files
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package, from the same install rules with the prefix /usr, copied
# here: sudo apt install ./kevo-proxy_*.deb
deb: build
	cmake --build $(BUILD) --target kevo_package_files
	rm -f $(BUILD)/deb/kevo-proxy_*.deb
	cd $(BUILD) && cpack -G DEB
	cp $(BUILD)/deb/kevo-proxy_*.deb .
	@ls kevo-proxy_*.deb

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

# The tests that do I/O (net, reply, compress, integration) built with sanitizers in
# their own trees, the proxy and the mock they start included; any report fails.
# Optimized a little for speed, with asserts and line numbers.
SANITIZED_TESTS = test_net test_reply test_compress test_integration
SANITIZER_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DKEVO_BENCH=OFF
asan: deps
	cmake -S . -B build-asan $(SANITIZER_CMAKE) -DKEVO_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS) --target $(SANITIZED_TESTS)
	bash scripts/sanitized-tests.sh build-asan address $(JOBS)

tsan: deps
	cmake -S . -B build-tsan $(SANITIZER_CMAKE) -DKEVO_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target $(SANITIZED_TESTS)
	bash scripts/sanitized-tests.sh build-tsan thread $(JOBS)

# libFuzzer targets, built with clang in their own tree; FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
fuzz: deps
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEVO_FUZZ=ON -DKEVO_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target $$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$$//')
	for f in fuzz/*_fuzz.cpp; do n=$$(basename $$f .cpp); mkdir -p fuzz/corpus/$$n; \
	  ./build-fuzz/$$n -max_total_time=$(FUZZ_SECONDS) -max_len=65536 fuzz/corpus/$$n >build-fuzz/$$n.log 2>&1 \
	    || { tail -n 30 build-fuzz/$$n.log; echo "$$n: failed (build-fuzz/$$n.log)"; exit 1; }; \
	  tail -n 2 build-fuzz/$$n.log; done

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Fails, naming the files, when any tracked source differs from `make format`.
format-check: deps
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-fuzz build-asan build-tsan
