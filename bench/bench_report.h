// The benchmark's results: one table on standard output, the same figures as
// JSON on request.
#pragma once

#include <cstdio>

constexpr int MAX_ROWS = 160;
constexpr int MAX_NOTES = 48;
constexpr size_t NOTE_SIZE = 200;

enum verdict { VERDICT_NONE = -1, VERDICT_MISSED = 0, VERDICT_MET = 1 };

struct bench_row {
  char scenario[24];
  char figure[48];
  char unit[16];
  double server;     // the figure measured on the server
  double floor;      // the same work without the server, when has_floor
  int has_floor;
  double ratio;      // server against floor, in the sense the target names
  int has_ratio;
  char target[40];   // the target in words, or empty
  int verdict;       // enum verdict
};

struct bench_report {
  bench_row rows[MAX_ROWS];
  int count = 0;
  char notes[MAX_NOTES][NOTE_SIZE];  // remarks printed under the table
  int note_count = 0;
};

// Adds a figure without a floor.
void report_value(bench_report* report, const char* scenario, const char* figure,
                  const char* unit, double value, const char* target, int verdict);

// Adds a figure beside its floor and their ratio.
void report_floor(bench_report* report, const char* scenario, const char* figure,
                  const char* unit, double server, double floor, double ratio,
                  const char* target, int verdict);

// Adds a remark (printf-style).
void report_note(bench_report* report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Prints the table and the remarks.
void report_print(const bench_report* report, FILE* out);

// Writes the rows and remarks as JSON to path. Returns 1, or 0.
int report_write_json(const bench_report* report, const char* path);

// VERDICT_MET when ok is non-zero, else VERDICT_MISSED.
inline int verdict_of(int ok) { return ok ? VERDICT_MET : VERDICT_MISSED; }
