#include "jsonline.h"

#include <simdjson.h>

#include <charconv>
#include <deque>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace truvello {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// The whole-value parser refuses a line whose arrays and objects nest this
// deep (its default); the on-demand parser does not count, so its walks do.
constexpr size_t maxDepth = simdjson::DEFAULT_MAX_DEPTH;

// Whether the number at v (a value or a root document) is one that the
// whole-value parser takes, or an integer past 64 bits, which it refuses.
template <class V>
error_code checkNumber(V& v) {
  const error_code err = v.get_number().error();
  return err == simdjson::NUMBER_ERROR ? v.get_double().error() : err;
}

// The number at v, checked, as the correctly rounded double of its text.
// The on-demand parser's own values go wrong for some numbers of over 19
// digits.
error_code readNumber(od::value& v, double& out) {
  const std::string_view text = v.raw_json_token();
  SIMDJSON_TRY(checkNumber(v));
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Numbers too large for a double do not pass the check: this is one too
  // small, which is a zero.
  if (ec == std::errc::result_out_of_range) out = text.starts_with('-') ? -0.0 : 0.0;
  return SUCCESS;
}

// Whether a scalar of type t, at v (a value or a root document), is valid
// JSON; on-demand reads only what it is asked for.
template <class V>
error_code checkScalar(V& v, od::json_type t) {
  switch (t) {
    case od::json_type::number:
      return checkNumber(v);
    case od::json_type::string:
      return v.get_string().error();
    case od::json_type::boolean:
      return v.get_bool().error();
    case od::json_type::null: {
      bool null = false;
      SIMDJSON_TRY(v.is_null().get(null));
      return null ? SUCCESS : simdjson::INCORRECT_TYPE;
    }
    default:
      return simdjson::INCORRECT_TYPE;
  }
}

// Reads the whole of v, at the given depth (the number of arrays and
// objects that it is or is in), as strictly as the whole-value parser reads
// it, except that any number that is valid JSON is accepted. That parser
// counts only the arrays and objects that hold something.
error_code check(od::value& v, size_t depth) {
  od::json_type t;
  SIMDJSON_TRY(v.type().get(t));
  if (t == od::json_type::array) {
    od::array a;
    SIMDJSON_TRY(v.get_array().get(a));
    for (auto item : a) {
      if (depth >= maxDepth) return simdjson::DEPTH_ERROR;
      od::value x;
      SIMDJSON_TRY(item.get(x));
      SIMDJSON_TRY(check(x, depth + 1));
    }
    return SUCCESS;
  }
  if (t == od::json_type::object) {
    od::object o;
    SIMDJSON_TRY(v.get_object().get(o));
    for (auto member : o) {
      if (depth >= maxDepth) return simdjson::DEPTH_ERROR;
      std::string_view key;
      od::value x;
      SIMDJSON_TRY(member.unescaped_key().get(key));
      SIMDJSON_TRY(member.value().get(x));
      SIMDJSON_TRY(check(x, depth + 1));
    }
    return SUCCESS;
  }
  return checkScalar(v, t);
}

jsonlineType kindOf(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return jsonlineType::array;
    case od::json_type::object:
      return jsonlineType::object;
    case od::json_type::number:
      return jsonlineType::number;
    case od::json_type::string:
      return jsonlineType::string;
    case od::json_type::boolean:
      return jsonlineType::boolean;
    case od::json_type::null:
      break;
  }
  return jsonlineType::null;
}

// TRAILING_CONTENT unless the document has been read to its end.
error_code atEnd(od::document& doc) {
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS ? SUCCESS : simdjson::TRAILING_CONTENT;
}

}  // namespace

struct jsonlineDecoder::impl {
  simdjson::dom::parser whole;    // reads each line at once
  od::parser exact;               // reads again, value by value, a line whose numbers whole cannot give
  simdjson::dom::parser nested;   // reads the arrays and objects of such a line, to minify them
  od::parser checker;             // reads again what nested refuses for a number
  std::string padded;             // a copy of a text that has no padding
  std::deque<std::string> texts;  // minified arrays and objects; a deque never moves them
  std::vector<jsonlineMember> members;

  // The line as whole read it, or false when a number in it is an integer
  // zero, which may have been written -0.
  bool readTree(simdjson::dom::element e, jsonlineResult& out) {
    if (e.type() != simdjson::dom::element_type::OBJECT) return valueOf(e, out.value);
    const simdjson::dom::object object = e.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : object) {
      jsonlineMember& m = members.emplace_back();
      m.key = member.key;
      if (!valueOf(member.value, m.value)) return false;
    }
    out.value.type = jsonlineType::object;
    out.members = members;
    return true;
  }

  // The value as whole read it, or false for an integer zero.
  bool valueOf(simdjson::dom::element v, jsonlineValue& out) {
    using simdjson::dom::element_type;
    switch (v.type()) {
      case element_type::STRING:
        out.type = jsonlineType::string;
        out.text = v.get_string().value_unsafe();
        return true;
      case element_type::INT64:
        out.type = jsonlineType::number;
        out.number = static_cast<double>(v.get_int64().value_unsafe());
        return out.number != 0;
      case element_type::UINT64:
        out.type = jsonlineType::number;
        out.number = static_cast<double>(v.get_uint64().value_unsafe());
        return true;
      case element_type::DOUBLE:
        out.type = jsonlineType::number;
        out.number = v.get_double().value_unsafe();
        return true;
      case element_type::BOOL:
        out.type = jsonlineType::boolean;
        out.boolean = v.get_bool().value_unsafe();
        return true;
      case element_type::NULL_VALUE:
        out.type = jsonlineType::null;
        return true;
      case element_type::ARRAY:
      case element_type::OBJECT:
        out.type = v.type() == element_type::ARRAY ? jsonlineType::array : jsonlineType::object;
        out.text = texts.emplace_back(simdjson::minify(v));
        return true;
    }
    return true;
  }

  // The line read value by value, each number from its text.
  error_code readExact(std::string_view text, jsonlineResult& out) {
    od::document doc;
    SIMDJSON_TRY(exact.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING).get(doc));
    od::json_type t;
    SIMDJSON_TRY(doc.type().get(t));
    out.value.type = kindOf(t);
    if (t == od::json_type::string) {
      SIMDJSON_TRY(doc.get_string().get(out.value.text));
      return atEnd(doc);
    }
    if (t != od::json_type::object) return checkText(text, 1);
    od::object object;
    SIMDJSON_TRY(doc.get_object().get(object));
    for (auto member : object) {
      jsonlineMember& m = members.emplace_back();
      od::value v;
      SIMDJSON_TRY(member.unescaped_key().get(m.key));
      SIMDJSON_TRY(member.value().get(v));
      SIMDJSON_TRY(valueOf(v, m.value));
    }
    SIMDJSON_TRY(atEnd(doc));
    out.members = members;
    return SUCCESS;
  }

  error_code valueOf(od::value& v, jsonlineValue& out) {
    od::json_type t;
    SIMDJSON_TRY(v.type().get(t));
    out.type = kindOf(t);
    std::string_view raw;
    switch (t) {
      case od::json_type::string:
        return v.get_string().get(out.text);
      case od::json_type::number:
        return readNumber(v, out.number);
      case od::json_type::boolean:
        return v.get_bool().get(out.boolean);
      case od::json_type::null:
        return checkScalar(v, t);
      case od::json_type::array: {
        od::array a;
        SIMDJSON_TRY(v.get_array().get(a));
        SIMDJSON_TRY(a.raw_json().get(raw));
        break;
      }
      case od::json_type::object: {
        od::object o;
        SIMDJSON_TRY(v.get_object().get(o));
        SIMDJSON_TRY(o.raw_json().get(raw));
        break;
      }
    }
    return minified(raw, out.text);
  }

  // The minified text of raw, an array or object in a line, as whole would
  // give it; when nested refuses raw for a number that checker takes (an
  // integer past 64 bits), raw itself without its spaces.
  error_code minified(std::string_view raw, std::string_view& out) {
    // Inside the line, raw may nest one level less deep than a line.
    constexpr size_t depth = 2;
    if (nested.max_depth() != maxDepth - 1) SIMDJSON_TRY(nested.allocate(raw.size(), maxDepth - 1));
    simdjson::dom::element e;
    const error_code err = nested.parse(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), false).get(e);
    if (err == SUCCESS) {
      out = texts.emplace_back(simdjson::minify(e));
      return SUCCESS;
    }
    if (err != simdjson::NUMBER_ERROR || checkText(raw, depth) != SUCCESS) return err;
    std::string& t = texts.emplace_back(raw.size(), '\0');
    size_t size = 0;
    SIMDJSON_TRY(simdjson::minify(raw.data(), raw.size(), t.data(), size));
    t.resize(size);
    out = t;
    return SUCCESS;
  }

  // Whether text, a value at the given depth, is valid JSON with any number.
  error_code checkText(std::string_view text, size_t depth) {
    // check opens an empty array or object at maxDepth, which the parser
    // must allow (it asserts so in debug builds).
    if (checker.max_depth() != maxDepth + 1) SIMDJSON_TRY(checker.allocate(text.size(), maxDepth + 1));
    od::document doc;
    SIMDJSON_TRY(checker.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING).get(doc));
    od::json_type t;
    SIMDJSON_TRY(doc.type().get(t));
    if (t == od::json_type::array || t == od::json_type::object) {
      od::value v;
      SIMDJSON_TRY(doc.get_value().get(v));
      SIMDJSON_TRY(check(v, depth));
    } else {
      SIMDJSON_TRY(checkScalar(doc, t));
    }
    return atEnd(doc);
  }
};

jsonlineDecoder::jsonlineDecoder() : p_(std::make_unique<impl>()) {}
jsonlineDecoder::~jsonlineDecoder() = default;

size_t jsonlineDecoder::padding() { return simdjson::SIMDJSON_PADDING; }

Result<jsonlineResult> jsonlineDecoder::decode(std::string_view text, bool padded) {
  try {
    impl& d = *p_;
    if (!padded) {
      d.padded.assign(text);
      d.padded.append(simdjson::SIMDJSON_PADDING, '\0');
      text = std::string_view(d.padded.data(), text.size());
    }
    jsonlineResult out;
    simdjson::dom::element e;
    d.texts.clear();
    d.members.clear();
    error_code err = d.whole.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false).get(e);
    if (err == SUCCESS && d.readTree(e, out)) return out;
    // whole refuses integers past 64 bits, and reads -0 as an integer zero.
    if (err == SUCCESS || err == simdjson::NUMBER_ERROR) {
      out = {};
      d.texts.clear();
      d.members.clear();
      const error_code again = d.readExact(text, out);
      if (again == SUCCESS) return out;
      if (err == SUCCESS) err = again;
    }
    return fail(simdjson::error_message(err));
  } catch (const std::bad_alloc&) {
    return fail("not enough memory");
  }
}

}  // namespace truvello
