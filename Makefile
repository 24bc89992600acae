# Entry points for people and CI. Each build type has its own directory under build/.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all run test test-sanitize bench fuzz-build fuzz fuzz-ci fuzz-corpus clean

# The builds that need more than the compiler and the build tools first install what is
# missing (or, when not root, stop with the command that would): see .ci/install-deps.
INSTALL_DEPS = .ci/install-deps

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
	$(INSTALL_DEPS) test
	$(CMAKE) -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure --repeat until-pass:3 -j $(JOBS)

test-sanitize:
	$(INSTALL_DEPS) test
	$(CMAKE) -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRELK_SANITIZE=ON
	$(CMAKE) --build build/sanitize -j $(JOBS)
	cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure --repeat until-pass:3 -j $(JOBS)

bench:
	$(INSTALL_DEPS) bench
	$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELK_TESTS=OFF -DBRELK_BENCH=ON
	$(CMAKE) --build build/bench -j $(JOBS)
	for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# The fuzz targets need clang with libFuzzer, new enough for std::expected (16 or later);
# the normal build and the tests never need it. They take the first such clang found, or
# else clang++-19, for which fuzz-build first installs what is missing of it and its
# libFuzzer. `make fuzz` runs the frame decoder's target for FUZZ_SECONDS; `make fuzz-ci`
# runs every target in turn on FUZZ_WORKERS processes (.ci/fuzz-target) until they have run
# FUZZ_CI_RUNS inputs together, for at most its FUZZ_CI_SECONDS_<target> (or FUZZ_CI_SECONDS
# each, when that is given), and fails on the first finding (the input that broke it is left
# as build/fuzz/<target>-crash-*).
FUZZ_CXX ?= $(shell for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do \
	command -v $$c >/dev/null 2>&1 && $$c --version | grep -qE 'version (1[6-9]|[2-9][0-9])' && echo $$c && exit; done; \
	echo clang++-19)
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= $(JOBS)
FUZZ_TARGETS = net_fuzz room_fuzz save_fuzz records_fuzz config_fuzz
# The committed seed corpus of each target (room_fuzz draws its steps from any bytes).
FUZZ_SEEDS_net_fuzz = fuzz/corpus
FUZZ_SEEDS_room_fuzz =
FUZZ_SEEDS_save_fuzz = fuzz/corpus-save
FUZZ_SEEDS_records_fuzz = fuzz/corpus-records
FUZZ_SEEDS_config_fuzz = fuzz/corpus-config
# Each target runs this many inputs, its workers together, whatever share of the cores the
# machine gives them; the time of each is only its bound, about twice what these runs take on
# 15 free cores (the room's steps cost the most), so that a host that lends the workers only
# part of the cores still gets most of the runs done.
FUZZ_CI_RUNS ?= 10000000
FUZZ_CI_SECONDS_net_fuzz = 240
FUZZ_CI_SECONDS_room_fuzz = 300
FUZZ_CI_SECONDS_save_fuzz = 90
FUZZ_CI_SECONDS_records_fuzz = 30
FUZZ_CI_SECONDS_config_fuzz = 240
FUZZ_FLAGS = -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
# A room input's steps grow with its length, and so does what each step finds to do: inputs
# of 2 KiB (some 500 steps) run over three times as many executions in the same time as the
# default 4 KiB.
FUZZ_FLAGS_room_fuzz = -max_len=2048

fuzz-build:
	$(if $(filter clang++-19,$(FUZZ_CXX)),$(INSTALL_DEPS) fuzz)
	$(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DBRELK_TESTS=OFF -DBRELK_FUZZ=ON
	$(CMAKE) --build build/fuzz -j $(JOBS) --target $(FUZZ_TARGETS) make_corpus

fuzz: fuzz-build
	mkdir -p build/fuzz/corpus/net_fuzz
	build/fuzz/net_fuzz -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) build/fuzz/corpus/net_fuzz fuzz/corpus

fuzz-ci: fuzz-build
	@$(foreach t,$(FUZZ_TARGETS),.ci/fuzz-target $(t) $(or $(FUZZ_CI_SECONDS),$(FUZZ_CI_SECONDS_$(t))) \
	    $(FUZZ_WORKERS) $(FUZZ_CI_RUNS) $(FUZZ_FLAGS) $(FUZZ_FLAGS_$(t)) $(FUZZ_SEEDS_$(t)) && ) true

# Regenerates the committed seed corpora: the sample messages and the files the server writes.
fuzz-corpus: fuzz-build
	build/fuzz/make_corpus fuzz

clean:
	rm -rf build
