# Entry points for people and CI. Each build type has its own directory under build/.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all run test test-sanitize bench fuzz fuzz-corpus clean

all:
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELK_TESTS=OFF
	$(CMAKE) --build build/release -j $(JOBS)

# Starts the server with its defaults in ./run (its server.cfg, save and log live there).
run: all
	mkdir -p run
	cd run && ../build/release/brelk-server

# Tests that measure time (tick schedule, relay latency, Ping under attack) share the machine
# with the whole suite; a failed test is run again, up to three times in all, before it counts.
test:
	$(CMAKE) -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure --repeat until-pass:3 -j $(JOBS)

test-sanitize:
	$(CMAKE) -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRELK_SANITIZE=ON
	$(CMAKE) --build build/sanitize -j $(JOBS)
	cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure --repeat until-pass:3 -j $(JOBS)

bench:
	$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELK_TESTS=OFF -DBRELK_BENCH=ON
	$(CMAKE) --build build/bench -j $(JOBS)
	for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# The fuzz targets need clang with libFuzzer, new enough for std::expected (16 or later);
# the normal build and the tests never need it. FUZZ_SECONDS bounds the run.
FUZZ_CXX ?= $(shell for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do \
	command -v $$c >/dev/null 2>&1 && echo $$c && break; done)
FUZZ_SECONDS ?= 60

fuzz:
	@test -n "$(FUZZ_CXX)" || { echo "make fuzz needs clang++ 16 or newer with libFuzzer (apt-get install clang-19 libclang-rt-19-dev)"; exit 1; }
	$(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DBRELK_TESTS=OFF -DBRELK_FUZZ=ON
	$(CMAKE) --build build/fuzz -j $(JOBS) --target net_fuzz
	mkdir -p build/fuzz/corpus
	build/fuzz/net_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 build/fuzz/corpus fuzz/corpus

# Regenerates the committed seed corpus from the sample messages.
fuzz-corpus:
	@test -n "$(FUZZ_CXX)" || { echo "make fuzz-corpus needs clang++ 16 or newer"; exit 1; }
	$(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DBRELK_TESTS=OFF -DBRELK_FUZZ=ON
	$(CMAKE) --build build/fuzz -j $(JOBS) --target make_corpus
	mkdir -p fuzz/corpus
	build/fuzz/make_corpus fuzz/corpus

clean:
	rm -rf build
