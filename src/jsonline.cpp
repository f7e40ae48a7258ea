#include "jsonline.h"

#include <simdjson.h>

#include <deque>
#include <new>
#include <string>
#include <vector>

namespace {

struct decoder {
  simdjson::dom::parser parser;
  std::string padded;               // a copy of a text that has no padding
  std::deque<std::string> minified;  // the texts of arrays and objects; a deque never moves them
  std::vector<jsonlineMember> members;
};

jsonlineValue valueOf(simdjson::dom::element v, decoder& d) {
  using simdjson::dom::element_type;
  jsonlineValue out{jsonlineNull, nullptr, 0, 0};
  switch (v.type()) {
    case element_type::STRING: {
      std::string_view s = v.get_string().value_unsafe();
      out = {jsonlineString, s.data(), s.size(), 0};
      break;
    }
    case element_type::INT64:
      out = {jsonlineInt64, nullptr, 0, v.get_double().value_unsafe()};
      break;
    case element_type::UINT64:
      out = {jsonlineUint64, nullptr, 0, v.get_double().value_unsafe()};
      break;
    case element_type::DOUBLE:
      out = {jsonlineDouble, nullptr, 0, v.get_double().value_unsafe()};
      break;
    case element_type::BOOL:
      out = {jsonlineBool, nullptr, 0, v.get_bool().value_unsafe() ? 1.0 : 0.0};
      break;
    case element_type::NULL_VALUE:
      break;
    case element_type::ARRAY:
    case element_type::OBJECT: {
      const std::string& text = d.minified.emplace_back(simdjson::minify(v));
      out = {v.type() == element_type::ARRAY ? jsonlineArray : jsonlineObject, text.data(), text.size(), 0};
      break;
    }
  }
  return out;
}

int decode(decoder& d, const char* text, size_t size, bool padded, jsonlineResult& out) {
  if (!padded) {
    d.padded.assign(text, size);
    d.padded.append(simdjson::SIMDJSON_PADDING, '\0');
    text = d.padded.data();
  }
  d.minified.clear();
  d.members.clear();
  simdjson::dom::element v;
  if (auto err = d.parser.parse(reinterpret_cast<const uint8_t*>(text), size, false).get(v)) {
    out.error = err == simdjson::NUMBER_ERROR ? jsonlineNumberError : jsonlineOtherError;
    out.message = simdjson::error_message(err);
    return out.error;
  }
  if (v.type() == simdjson::dom::element_type::OBJECT) {
    out.value = {jsonlineObject, nullptr, 0, 0};
    simdjson::dom::object object = v.get_object().value_unsafe();
    for (auto member : object) {
      d.members.push_back({member.key.data(), member.key.size(), valueOf(member.value, d)});
    }
    out.members = d.members.data();
    out.count = d.members.size();
  } else {
    out.value = valueOf(v, d);
  }
  return out.error;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) size_t jsonline_padding(void) { return simdjson::SIMDJSON_PADDING; }

__attribute__((visibility("default"))) void* jsonline_new(void) { return new (std::nothrow) decoder; }

__attribute__((visibility("default"))) void jsonline_free(void* p) { delete static_cast<decoder*>(p); }

__attribute__((visibility("default"))) int jsonline_decode(void* p, const char* text, size_t size, int padded,
                                                            jsonlineResult* out) {
  *out = jsonlineResult{jsonlineOK, nullptr, {jsonlineNull, nullptr, 0, 0}, nullptr, 0};
  try {
    return decode(*static_cast<decoder*>(p), text, size, padded != 0, *out);
  } catch (const std::bad_alloc&) {
    out->error = jsonlineOtherError;
    out->message = "not enough memory";
  } catch (...) {
    out->error = jsonlineOtherError;
    out->message = "the JSON decoder failed";
  }
  return out->error;
}

}  // extern "C"
