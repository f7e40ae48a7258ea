#pragma once
// Decoding JSON members into records with the rules of the API's answers and
// the state file: unknown members are ignored, a missing or null member
// leaves the field as it was, and a member of the wrong type is an error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace truvello::jsonfields {

// The parsed document; a syntax error in the parser's words.
Result<nlohmann::json> parse(std::string_view text);

// Nothing when v is an object or null, else an error naming what is.
Status wantObject(const nlohmann::json& v, std::string_view what);

// Reads member key of the object o into out. Integers must be JSON integers
// within the range of int64_t.
Status get(const nlohmann::json& o, std::string_view key, std::string& out);
Status get(const nlohmann::json& o, std::string_view key, bool& out);
Status get(const nlohmann::json& o, std::string_view key, int64_t& out);
Status get(const nlohmann::json& o, std::string_view key, std::vector<std::string>& out);

// The member as an object; nullptr when it is missing or null; an error when
// it is something else.
Result<const nlohmann::json*> object(const nlohmann::json& o, std::string_view key);

}  // namespace truvello::jsonfields
