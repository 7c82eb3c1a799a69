# Set-up and everyday commands; see README.md.
BUILD := build
JOBS := $(shell nproc)
# `make install` puts everything under $(DESTDIR)$(PREFIX).
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build run test install sanitize bench fuzz clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS)

# The server runs in var/, where chat.db, server.conf and server.log live.
# The first run also makes a self-signed certificate for localhost there
# (cert.pem, and key.pem readable by its owner alone), and appends tls_cert
# and tls_key lines for it to server.conf (creating the file if need be)
# unless server.conf sets either key already, so that the client's
# `--tls --ca var/cert.pem` works at once. Lines already in server.conf are
# never changed, and an existing pair is never replaced.
TLS_KEYS := ^[[:space:]]*tls_(cert|key)[[:space:]]*=
run: build
	mkdir -p var
	scripts/make-cert var
	@if ! grep -qiE '$(TLS_KEYS)' var/server.conf 2>/dev/null; then \
	  if [ -s var/server.conf ] && [ -n "$$(tail -c 1 var/server.conf)" ]; then \
	    echo >> var/server.conf; \
	  fi; \
	  printf 'tls_cert = cert.pem\ntls_key = key.pem\n' >> var/server.conf; \
	  echo "make run: var/server.conf now names var/cert.pem and var/key.pem"; \
	fi
	cd var && exec ../$(BUILD)/server/server

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# chat-server and chat-client, their manual pages, the systemd unit and the
# example server.conf; see README.md.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# The load benchmark: starts its own server on a free port in a temporary
# directory and prints one table; BENCH_ARGS="--json FILE" also writes JSON.
bench: build
	$(BUILD)/bench/chat_bench $(BUILD)/server/server $(BENCH_ARGS)

# Sanitizer runs: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the tests that run threads against each
# other under ThreadSanitizer. Each report, from whichever process it comes
# (test, server or client), is written to a file under sanitizer-reports/ in
# the build tree, and any such file fails the run: a report from a server
# that a test then stopped would otherwise pass unseen. ThreadSanitizer
# would sleep a second in every exit by default, which the tests that bound
# the server's shutdown cannot allow.
SAN_OPTIONS = halt_on_error=1:exitcode=66:log_path=$(CURDIR)/$(1)/sanitizer-reports/report
SAN_FRESH = rm -rf $(1)/sanitizer-reports && mkdir -p $(1)/sanitizer-reports
SAN_CHECK = if ls $(1)/sanitizer-reports/report* >/dev/null 2>&1; then \
	  cat $(1)/sanitizer-reports/report*; echo "sanitizer reports in $(1)/sanitizer-reports"; exit 1; fi

.PHONY: sanitize-address sanitize-thread fuzz-build fuzz-ci

sanitize: sanitize-address sanitize-thread

sanitize-address: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	$(call SAN_FRESH,build-asan)
	ASAN_OPTIONS=$(call SAN_OPTIONS,build-asan):detect_leaks=1 \
	UBSAN_OPTIONS=$(call SAN_OPTIONS,build-asan):print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE soak \
	  || { $(call SAN_CHECK,build-asan); exit 1; }
	$(call SAN_CHECK,build-asan)

sanitize-thread: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	$(call SAN_FRESH,build-tsan)
	TSAN_OPTIONS=$(call SAN_OPTIONS,build-tsan):second_deadlock_stack=1:atexit_sleep_ms=100 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L 'integration|stress|fault' -LE soak \
	  || { $(call SAN_CHECK,build-tsan); exit 1; }
	$(call SAN_CHECK,build-tsan)

# libFuzzer targets, built with clang: `make fuzz` gives each target 60
# seconds, `make fuzz-ci` 10, both starting from the seed corpora in
# fuzz/corpus/.
FUZZ_BUILD := build-fuzz

fuzz-build: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run $(FUZZ_BUILD) 60

fuzz-ci: fuzz-build
	fuzz/run $(FUZZ_BUILD) 10

clean:
	rm -rf $(BUILD) build-asan build-tsan $(FUZZ_BUILD)
