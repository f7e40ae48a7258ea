/*
 * Holds three texts as constants: the general usage and the flag help of the two commands. Being
 * inline, they can be included by several test sources without clashing at link time. They are
 * plain data with no logic, and a space, tab or line break counts as much as a word when output is
 * compared with them exactly.
 */
#pragma once
// The exact texts of the command line's usage and the commands' help, as a
// user sees them.

#include <string>

namespace truvello {

// Neighbouring literals are joined without a break, so the rehearse line is one line of output
// although it is split in the source before "detail.csv". The first line carries the version
// number, so the text has to change along with it.
inline const std::string usageText =
    "truvello-local 0.2.1: verify an email list on your own machine first.\n"
    "\n"
    "  truvello-local clean --list list.csv [--history history.csv] [--dry-run] [--budget N] [--out results.csv]\n"
    "  truvello-local rehearse --signups signups.csv [--history history.csv] [--dry-run] [--budget N] [--out "
    "detail.csv]\n"
    "  truvello-local version\n"
    "\n"
    "Nothing is sent to the API without --budget. The API key is read from the\n"
    "TRUVELLO_API_KEY environment variable. Run a command with -h for its flags.\n"
    "Guide: https://docs.truvello.com/local-first\n";

// Each flag takes two lines: the name after two spaces, then its description after four spaces and
// a tab. The flags are in alphabetical order, so a new one goes in at its sorted place and not at
// the end. Defaults that are strings are shown in quotes, durations and dates without.
inline const std::string cleanHelp =
    "Usage of truvello-local clean:\n"
    "  -api-url string\n"
    "    \tAPI base URL (default \"https://api.truvello.com/v1\")\n"
    "  -budget int\n"
    "    \tmost mailbox credits this run may spend; 0 sends nothing to the API\n"
    "  -dry-run\n"
    "    \tshow exactly which addresses would be sent to the API, and send nothing\n"
    "  -email-column string\n"
    "    \tname of the column that holds the address (default \"email\")\n"
    "  -history string\n"
    "    \tyour own history: CSV or JSONL with email, kind, at. It never leaves this machine\n"
    "  -lang string\n"
    "    \tlanguage of reasons and summary: en or es (default \"en\")\n"
    "  -list string\n"
    "    \taddresses to clean: CSV with a header row, or JSONL (required)\n"
    "  -no-dns\n"
    "    \tskip the DNS lookups (for machines that cannot resolve public names)\n"
    "  -now string\n"
    "    \treference date for the age of your history (default: now)\n"
    "  -out string\n"
    "    \twrite the per-address CSV to this file (clean prints it to standard output by default)\n"
    "  -poll-interval duration\n"
    "    \ttime between status checks of a batch (at least 15s) (default 15s)\n"
    "  -sheet string\n"
    "    \tthe sheet of an Excel workbook to read (default: the first)\n"
    "  -state string\n"
    "    \tfile that lets an interrupted run resume; it holds batch ids, never addresses (default "
    "\".truvello-local-state.json\")\n"
    "  -wait duration\n"
    "    \thow long to wait for the batches before stopping; run again to resume (default 30m0s)\n";

// Differs from the clean help in three ways besides the title: -list is gone, -signups takes its
// place further down because of the sorting, and -outcome-column is added. The other flags have
// the same wording in both texts, so a change to one of them has to be made twice.
inline const std::string rehearseHelp =
    "Usage of truvello-local rehearse:\n"
    "  -api-url string\n"
    "    \tAPI base URL (default \"https://api.truvello.com/v1\")\n"
    "  -budget int\n"
    "    \tmost mailbox credits this run may spend; 0 sends nothing to the API\n"
    "  -dry-run\n"
    "    \tshow exactly which addresses would be sent to the API, and send nothing\n"
    "  -email-column string\n"
    "    \tname of the column that holds the address (default \"email\")\n"
    "  -history string\n"
    "    \tyour own history: CSV or JSONL with email, kind, at. It never leaves this machine\n"
    "  -lang string\n"
    "    \tlanguage of reasons and summary: en or es (default \"en\")\n"
    "  -no-dns\n"
    "    \tskip the DNS lookups (for machines that cannot resolve public names)\n"
    "  -now string\n"
    "    \treference date for the age of your history (default: now)\n"
    "  -out string\n"
    "    \twrite the per-address CSV to this file (clean prints it to standard output by default)\n"
    "  -outcome-column string\n"
    "    \tcolumn that says how the sign-up ended: paid, activated, fraud or empty (default \"outcome\")\n"
    "  -poll-interval duration\n"
    "    \ttime between status checks of a batch (at least 15s) (default 15s)\n"
    "  -sheet string\n"
    "    \tthe sheet of an Excel workbook to read (default: the first)\n"
    "  -signups string\n"
    "    \tpast sign-ups: CSV with a header row, or JSONL (required)\n"
    "  -state string\n"
    "    \tfile that lets an interrupted run resume; it holds batch ids, never addresses (default "
    "\".truvello-local-state.json\")\n"
    "  -wait duration\n"
    "    \thow long to wait for the batches before stopping; run again to resume (default 30m0s)\n";

}  // namespace truvello
