// Service answers read with Boost.JSON's event parser straight into jsonObject.
//
// The parser's own events build the tree, so no intermediate boost::json::value
// is made, and each number is converted again from its text: Boost 1.81's
// double conversion can be off in the last digit, and a number that comes back
// must read as the same double that the service wrote.
#include "platform/json/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

namespace tw::platform {

using core::fail, core::jsonArray, core::jsonObject, core::jsonValue, core::result;

namespace {

namespace bj = boost::json;

class treeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // The document, once its closing brace has been read.
  std::optional<jsonObject> root;
  // Set when the parse stopped for a reason of ours rather than the parser's.
  std::string failure;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    frames_.push_back({true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    jsonObject object = std::move(frames_.back().object);
    frames_.pop_back();
    if (frames_.empty()) {
      root = std::move(object);
      return true;
    }
    add(std::move(object));
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    if (!admitValue(ec)) return false;
    frames_.push_back({false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    jsonArray array = std::move(frames_.back().array);
    frames_.pop_back();
    add(std::move(array));
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return append(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    append(s);
    frames_.back().key = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) { return admitValue(ec) && append(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!admitValue(ec)) return false;
    append(s);
    add(std::move(text_));
    text_.clear();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code& ec) { return admitValue(ec) && append(s); }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return number(s, 1, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, 1, ec); }
  bool on_double(double rough, bj::string_view s, bj::error_code& ec) { return number(s, rough, ec); }

  bool on_bool(bool b, bj::error_code& ec) { return admitValue(ec) && add(b); }
  bool on_null(bj::error_code& ec) { return admitValue(ec) && add(nullptr); }

  // Comments are not allowed by the options; the parser never calls these.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct frame {
    bool isObject;
    jsonObject object;
    jsonArray array;
    std::string key;
  };

  // Called for every value but an object. Only an object is an answer: any
  // other first value stops the parse at once.
  bool admitValue(bj::error_code& ec) {
    if (!frames_.empty()) return true;
    failure = "JSON value is not an object";
    ec = bj::error::syntax;
    return false;
  }

  bool append(bj::string_view s) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool add(jsonValue value) {
    frame& top = frames_.back();
    if (top.isObject) {
      // A repeated key keeps its last value.
      top.object.members.insert_or_assign(std::move(top.key), std::move(value));
      top.key.clear();
    } else {
      top.array.push_back(std::move(value));
    }
    return true;
  }

  // `rough` is the parser's own reading, close enough to tell a number too
  // small for a double from one too large.
  bool number(bj::string_view s, double rough, bj::error_code& ec) {
    if (!admitValue(ec)) return false;
    append(s);
    double value = 0;
    const char* begin = text_.data();
    const char* end = begin + text_.size();
    auto [stop, status] = std::from_chars(begin, end, value);
    if (status == std::errc::result_out_of_range) {
      // Too small to hold reads as zero of its sign; too large cannot be held.
      if (!(std::fabs(rough) < 1)) {
        failure = "JSON number " + text_ + " is out of range";
        ec = bj::error::exponent_overflow;
        return false;
      }
      value = text_.front() == '-' ? -0.0 : 0.0;
    } else if (status != std::errc() || stop != end) {
      failure = "malformed JSON number " + text_;
      ec = bj::error::syntax;
      return false;
    }
    text_.clear();
    return add(value);
  }

  std::vector<frame> frames_;
  std::string text_;  // the string, key or number read so far
};

bj::parse_options readerOptions() {
  bj::parse_options options;  // standard JSON at Boost's default depth limit
  options.allow_invalid_utf8 = true;
  return options;
}

result<jsonObject> parseFirstValue(std::string_view body) {
  bj::basic_parser<treeBuilder> parser(readerOptions());
  bj::error_code ec;
  // With more = true the parser stops at the end of the first value and never
  // looks at what follows; with an incomplete value it has consumed everything.
  parser.write_some(true, body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  treeBuilder& builder = parser.handler();
  if (!builder.failure.empty()) return fail(builder.failure);
  if (ec) return fail("invalid JSON: " + ec.message());
  if (!builder.root) return fail("JSON value is not an object");
  return std::move(*builder.root);
}

}  // namespace

result<jsonObject> readJsonObject(std::string_view body) {
  try {
    return parseFirstValue(body);
  } catch (const std::exception& e) {
    return fail(std::string("reading JSON: ") + e.what());
  }
}

}  // namespace tw::platform
