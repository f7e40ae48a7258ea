/*
 * Parses JSON text and copies chosen members into typed variables, returning syntax and type
 * errors as results. The readers share one lookup that treats null as absent, and each get writes
 * out only once the value has passed its checks, so a failed call changes nothing. Call wantObject
 * first: in a value that is not an object the lookup finds no member, and every get would succeed
 * without reading.
 */
#include "jsonfields.h"

#include "i18n.h"

namespace truvello::jsonfields {

using nlohmann::json;

namespace {

// The pointer leads into o, so it is good only while o lives unchanged.
const json* member(const json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

std::unexpected<Error> wrongType(std::string_view key, std::string_view want, const json& v) {
  return fail(messageError("json_member_type", {key, std::string_view(v.type_name()), want}));
}

}  // namespace

Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    if (auto p = what.find("] "); what.starts_with("[") && p != std::string_view::npos) what.remove_prefix(p + 2);
    // The text read so far can be as long as the document (up to 64 MiB).
    if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
    return fail(messageError("json_invalid", {what}));
  }
}

Status wantObject(const json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return fail(messageError("json_not_object", {what, std::string_view(v.type_name())}));
}

Status get(const json& o, std::string_view key, std::string& out) {
  const json* v = member(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(key, "string", *v);
  out = v->get_ref<const std::string&>();
  return {};
}

Status get(const json& o, std::string_view key, bool& out) {
  const json* v = member(o, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return wrongType(key, "boolean", *v);
  out = v->get<bool>();
  return {};
}

Status get(const json& o, std::string_view key, int64_t& out) {
  const json* v = member(o, key);
  if (v == nullptr) return {};
  // Must come before the test below, which also accepts unsigned values: 9223372036854775808 would
  // pass it and turn negative in the conversion.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      return fail(messageError("json_out_of_range", {key}));
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v->is_number_integer()) return wrongType(key, "integer", *v);
  out = v->get<int64_t>();
  return {};
}

Status get(const json& o, std::string_view key, std::vector<std::string>& out) {
  const json* v = member(o, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return wrongType(key, "array", *v);
  // Collected apart so that a bad item halfway leaves out whole. A null item keeps its place as an
  // empty string: ["a",null] gives two items.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return wrongType(key, "array of strings", *v);
    }
  }
  out = std::move(items);
  return {};
}

// A null pointer here is a success, so callers test for the error first and then for nullptr.
Result<const json*> object(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) return wrongType(key, "object", *v);
  return v;
}

}  // namespace truvello::jsonfields
