// The benchmark's check of its own parts: line cutter, formats and floors.
#pragma once

// Runs every check, printing each failure with its input. Returns 0 when all
// passed, 1 otherwise (a process exit status).
int run_self_check();
