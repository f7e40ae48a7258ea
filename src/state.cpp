#include "state.h"

namespace truvello {
// Not built yet.
Status state::save() { return fail("the resume state is not built yet"); }
Status state::complete() { return save(); }
Result<state> loadState(const std::string&) { return fail("the resume state is not built yet"); }
std::string encodeState(const state&) { return ""; }
}  // namespace truvello
