#pragma once
// The command line: dispatch, flags, validation, usage text and exit codes.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "env.h"

namespace truvello {

// Reads the flags of command ("clean" or "rehearse") from args (the
// arguments after the command word) and validates them. On the way it prints
// the command's help, a flag error with the help, or "error: " and a
// validation message on e.err, in the language lang ("en" or "es"), which
// is also the default of --lang; it then returns the exit code to end with
// instead of options.
std::expected<options, int> parseOptions(std::string_view command, const std::vector<std::string>& args, const env& e,
                                         std::string_view lang = "en");

// The language of the program's own messages for a command line: that of
// --lang when it is given as en or es, else the user's (userLanguage).
std::string chosenLanguage(const std::vector<std::string>& args, const env& e);

// The end of run for a command that returned st: prints "error: " and the
// error's text in lang on e.err and returns 1 when st holds an error
// (whatever its code), else returns st's code.
int endCommand(const exitStatus& st, const env& e, std::string_view lang = "en");

// Runs one command line (without the program name) and returns its exit code.
int run(const std::vector<std::string>& args, const env& e);

}  // namespace truvello
