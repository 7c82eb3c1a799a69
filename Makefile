# Set-up and everyday commands; see README.md.
BUILD := build
JOBS := $(shell nproc)

.PHONY: all deps build run test sanitize bench fuzz clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# The server runs in var/, where chat.db, server.conf and server.log live.
run: build
	mkdir -p var
	cd var && exec ../$(BUILD)/server/server

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan
