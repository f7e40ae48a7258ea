#pragma once
// The CSV dialect of the program: a lazy-quotes reader with a chosen
// separator and a writer that quotes only where needed.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace truvello {

// The separator for content: ';' or '\t' when the first line holds it and no
// comma, else ','.
char chooseSeparator(std::string_view content);

// Appends one record to out: fields joined by commas, a line feed at the end.
// A field is quoted when it holds a comma, a double quote, CR or LF, begins
// with Unicode white space, or is exactly "\." ; inside quotes '"' is doubled.
void appendCSVRecord(std::string& out, std::initializer_list<std::string_view> fields);
void appendCSVField(std::string& out, std::string_view field, bool first);

}  // namespace truvello
