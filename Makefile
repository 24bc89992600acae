# Entry points for people and CI. Each build type has its own directory under build/.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all run test test-sanitize bench clean

all:
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELK_TESTS=OFF
	$(CMAKE) --build build/release -j $(JOBS)

# Starts the server with its defaults in ./run (its server.cfg, save and log live there).
run: all
	mkdir -p run
	cd run && ../build/release/brelk-server

test:
	$(CMAKE) -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	$(CMAKE) -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRELK_SANITIZE=ON
	$(CMAKE) --build build/sanitize -j $(JOBS)
	cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench:
	$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELK_TESTS=OFF -DBRELK_BENCH=ON
	$(CMAKE) --build build/bench -j $(JOBS)
	for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
