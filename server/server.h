// The server process: start-up order, signals and the orderly stop.
#pragma once

#include <cstddef>

// Copies at most size-1 characters of src into dst, zero-fills the rest and
// always terminates. Does nothing when dst or src is null or size is 0.
void safe_strcpy(char* dst, const char* src, size_t size);

// Runs the server in the working directory; returns the exit status.
int server_main();
