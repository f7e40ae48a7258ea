#pragma once
// Excel workbooks (.xlsx): one worksheet as the CSV text that Excel saves for
// it as "CSV UTF-8", for the list reader to read like any CSV file.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "large.h"
#include "threads.h"

namespace truvello {

// What a workbook may make the reader inflate and hold: a few kilobytes of zip
// can inflate to gigabytes, and a table of shared strings can be made to
// repeat one long text millions of times.
struct workbookLimits {
  uint64_t partBytes = uint64_t{2} << 30;  // inflated bytes of one part of the zip
  uint64_t textBytes = uint64_t{2} << 30;  // bytes of the CSV text made
  uint64_t sharedStrings = 1 << 24;        // entries of the shared-string table
};

// The worksheet named sheet (the first one when sheet is empty) of the
// workbook in content, as CSV: comma-separated, LF-ended, rows from the first
// one to the last one the sheet holds, each as wide as the sheet's range,
// cells in their columns (missing cells and rows empty), texts as stored,
// numbers as Excel's General format shows them (generalNumber), TRUE and
// FALSE, error values such as #N/A as they read.
// Errors: "%s: not a readable Excel workbook (%s)"; "%s: the workbook has no
// sheet %q (its sheets: %s)"; "%s: the workbook is too large to read (%s);
// save it as CSV UTF-8 (in Excel: File, Save As)".
// Threads from start (three: the shared strings, the sheet's inflating and
// the writing of its text run beside the sheet's parsing) change only the
// speed: the text and the errors are those of reading the parts one after the
// other, as with noThread.
Result<largeString> workbookToCSV(const std::string& path, std::string_view content, std::string_view sheet,
                                  const workbookLimits& limits = {}, threadStart start = systemThread);

// A number as Excel's General format shows it: at most 11 characters
// besides the sign; in decimal form for magnitudes from 1E-4 below 1E+11
// (rounded to fit, trailing zeros dropped), else in exponent form with at
// most five decimals and two exponent digits or more (1.23457E+11, 1E-05).
std::string generalNumber(double v);

}  // namespace truvello
