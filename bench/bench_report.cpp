// Printing the results table and writing it as JSON.
#include "bench_report.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

namespace {

// Result rows and remarks collect in the fixed arrays of a bench_report and are rendered from
// there, as an aligned table or as JSON. Both adders take their row from next_row, which zeroes
// it, so a row without a floor or ratio has those flags at 0 unless report_floor sets them. Rows
// past MAX_ROWS and remarks past MAX_NOTES are dropped silently, and longer texts are cut to their
// field. The two writers only read the report, so they can run in either order once it is filled.
bench_row* next_row(bench_report* report, const char* scenario, const char* figure,
                    const char* unit, const char* target, int verdict) {
  if (report->count >= MAX_ROWS) return nullptr;
  bench_row* row = &report->rows[report->count++];
  memset(row, 0, sizeof *row);
  snprintf(row->scenario, sizeof row->scenario, "%s", scenario);
  snprintf(row->figure, sizeof row->figure, "%s", figure);
  snprintf(row->unit, sizeof row->unit, "%s", unit);
  snprintf(row->target, sizeof row->target, "%s", target ? target : "");
  row->verdict = verdict;
  return row;
}

// Figures are printed with about four significant digits.
void format_number(char* out, size_t size, double value) {
  // NaN and infinities become a dash, so that a figure that could not be computed still fills its
  // column.
  if (!std::isfinite(value)) {
    snprintf(out, size, "-");
  } else if (std::fabs(value) >= 1000 || value == std::floor(value)) {
    // Whole values print without decimals, whatever their size: 12 gives "12", 1234.6 gives
    // "1235", but 56.78 falls through to "56.8" and 0.5 to "0.500".
    snprintf(out, size, "%.0f", value);
  } else if (std::fabs(value) >= 10) {
    snprintf(out, size, "%.1f", value);
  } else {
    snprintf(out, size, "%.3f", value);
  }
}

const char* verdict_text(int verdict) {
  if (verdict == VERDICT_MET) return "met";
  if (verdict == VERDICT_MISSED) return "MISSED";
  return "";
}

void json_string(FILE* out, const char* text) {
  fputc('"', out);
  for (const char* c = text; *c; c++) {
    if (*c == '"' || *c == '\\') fputc('\\', out);
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // be escaped as a control character. Bytes from 0x20 up are written as they are.
    if (static_cast<unsigned char>(*c) < 0x20) {
      fprintf(out, "\\u%04x", static_cast<unsigned char>(*c));
    } else {
      fputc(*c, out);
    }
  }
  fputc('"', out);
}

// JSON has no NaN or infinity, so null stands for a missing figure; callers pass NAN to get it.
void json_number(FILE* out, double value) {
  if (std::isfinite(value)) {
    fprintf(out, "%.6g", value);
  } else {
    fputs("null", out);
  }
}

}  // namespace

void report_value(bench_report* report, const char* scenario, const char* figure,
                  const char* unit, double value, const char* target, int verdict) {
  bench_row* row = next_row(report, scenario, figure, unit, target, verdict);
  if (row) row->server = value;
}

void report_floor(bench_report* report, const char* scenario, const char* figure,
                  const char* unit, double server, double floor, double ratio,
                  const char* target, int verdict) {
  bench_row* row = next_row(report, scenario, figure, unit, target, verdict);
  if (!row) return;
  row->server = server;
  row->floor = floor;
  row->has_floor = 1;
  row->ratio = ratio;
  // Callers pass NAN where a ratio makes no sense, as for counts; the table then leaves the column
  // blank and the JSON says null.
  row->has_ratio = std::isfinite(ratio);
}

void report_note(bench_report* report, const char* format, ...) {
  if (report->note_count >= MAX_NOTES) return;
  va_list args;
  va_start(args, format);
  vsnprintf(report->notes[report->note_count++], NOTE_SIZE, format, args);
  va_end(args);
}

void report_print(const bench_report* report, FILE* out) {
  // The column widths must stay the same as in the row format below, or headings and figures drift
  // apart.
  fprintf(out, "%-14s %-30s %-8s %12s %12s %8s  %-22s %s\n", "scenario", "figure", "unit",
          "server", "floor", "ratio", "target", "result");
  for (int i = 0; i < report->count; i++) {
    const bench_row* row = &report->rows[i];
    // Declared inside the loop so that floor and ratio start empty for each row and cannot show
    // the previous row's text.
    char server[32], floor[32] = "", ratio[32] = "";
    format_number(server, sizeof server, row->server);
    if (row->has_floor) format_number(floor, sizeof floor, row->floor);
    if (row->has_ratio) snprintf(ratio, sizeof ratio, "%.2f", row->ratio);
    fprintf(out, "%-14s %-30s %-8s %12s %12s %8s  %-22s %s\n", row->scenario, row->figure,
            row->unit, server, floor, ratio, row->target, verdict_text(row->verdict));
  }
  for (int i = 0; i < report->note_count; i++) fprintf(out, "note: %s\n", report->notes[i]);
}

int report_write_json(const bench_report* report, const char* path) {
  FILE* out = fopen(path, "w");
  if (!out) return 0;
  fputs("{\n  \"rows\": [\n", out);
  for (int i = 0; i < report->count; i++) {
    const bench_row* row = &report->rows[i];
    fputs("    {\"scenario\": ", out);
    json_string(out, row->scenario);
    fputs(", \"figure\": ", out);
    json_string(out, row->figure);
    fputs(", \"unit\": ", out);
    json_string(out, row->unit);
    fputs(", \"server\": ", out);
    json_number(out, row->server);
    fputs(", \"floor\": ", out);
    json_number(out, row->has_floor ? row->floor : NAN);
    fputs(", \"ratio\": ", out);
    json_number(out, row->has_ratio ? row->ratio : NAN);
    fputs(", \"target\": ", out);
    json_string(out, row->target);
    fputs(", \"met\": ", out);
    // Three outcomes: a row without a target gives null, so it cannot be mistaken for a missed
    // one.
    fputs(row->verdict == VERDICT_NONE ? "null" : (row->verdict == VERDICT_MET ? "true" : "false"),
          out);
    fputs(i + 1 < report->count ? "},\n" : "}\n", out);
  }
  fputs("  ],\n  \"notes\": [", out);
  for (int i = 0; i < report->note_count; i++) {
    fputs(i ? ",\n    " : "\n    ", out);
    json_string(out, report->notes[i]);
  }
  // With no remarks the list closes on the same line, as "notes": [].
  fputs(report->note_count ? "\n  ]\n}\n" : "]\n}\n", out);
  // Output is buffered, so a full disk may show only when fclose flushes; its result therefore
  // decides the return value.
  return fclose(out) == 0;
}
