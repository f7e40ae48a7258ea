// Entry point: builds env from the process and runs the command line.

#include <chrono>
#include <cstdlib>
#include <ios>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "dns.h"
#include "http.h"
#include "i18n.h"
#include "os.h"

int main(int argc, char** argv) {
  using namespace truvello;
  std::ios::sync_with_stdio(false);
  removeTemporaryFilesOnInterrupt();
  brokenPipesFailWrites();
  env e;
  e.out = &standardOutput();
  e.err = &standardError();
  e.errIsTerminal = stderrIsTerminal();
  e.outWidth = stdoutTerminalWidth();
  e.dns = systemResolver();
  e.http = [](const std::string& caFile) { return curlTransport(std::chrono::seconds(60), caFile); };
  e.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  e.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  std::vector<std::string> args = commandLineArguments(argc, argv);
  int code = run(args, e);
  e.out->flush();
  // Opened from Explorer, with nothing to do: the usage stays on screen
  // until it is read, with a word on where the program is meant to run.
  if (args.empty() && consoleWindowOfItsOwn()) {
    *e.err << "\n" << translate("en")("own_window") << "\n" << translate("es")("own_window") << "\n";
    e.err->flush();
    waitForEnter();
  }
  e.err->flush();
  return code;
}
