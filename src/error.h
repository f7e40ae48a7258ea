#pragma once
// Errors as values. An Error carries the text that the user finally reads
// after "error:" and, when it wraps another error, that cause, which stays
// reachable so that a caller can recognise a particular kind of failure
// (an API answer with its status, say) however many layers added context.
// The text is English; an error made from the message catalogue also keeps
// its wording, so that it can be said again in the user's language (see
// messageError and translator::say in i18n.h).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace truvello {

// Extra, typed information that an error may carry (see apiError).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error;

// One argument of a catalogue message, kept to fill the message again: a
// text, an integer, or an error of its own that is said again with it.
struct ErrorArg {
  std::string text;
  int64_t num = 0;
  bool isInt = false;
  std::shared_ptr<const Error> said;
};

// How an error's text was made: a message of the catalogue (its key and
// arguments; its "%w" stands for the cause),
// or, for a wrap that names no message, the texts around the cause's.
struct ErrorWording {
  std::string_view key;  // a key of the catalogue, which lives for the whole process
  std::vector<ErrorArg> args;
  std::string before, after;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
      : text_(std::move(text)), detail_(std::move(detail)) {}
  // An error whose English text is text, made as wording says, around cause
  // when it has one (see messageError in i18n.h).
  Error(std::string text, ErrorWording wording, std::shared_ptr<const Error> cause = nullptr)
      : text_(std::move(text)),
        cause_(std::move(cause)),
        wording_(std::make_shared<const ErrorWording>(std::move(wording))) {}
  // The same error, carrying detail.
  Error(Error e, std::shared_ptr<const ErrorDetail> detail) : Error(std::move(e)) { detail_ = std::move(detail); }

  // The "%s: %w" form: prefix followed by the cause's text; the cause stays
  // reachable through cause() and find().
  static Error wrap(std::string prefix, Error cause) { return wrap(std::move(prefix), std::move(cause), ""); }
  // The same with text after the cause's ("%w; what to do now").
  static Error wrap(std::string prefix, Error cause, std::string_view suffix) {
    std::string text = prefix + cause.text_ + std::string(suffix);
    return Error(std::move(text),
                 ErrorWording{.key = {}, .args = {}, .before = std::move(prefix), .after = std::string(suffix)},
                 std::make_shared<const Error>(std::move(cause)));
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }
  // Null for an error that is only its text.
  const ErrorWording* wording() const { return wording_.get(); }

  // The first detail of type T on this error or any error it wraps.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const ErrorWording> wording_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// An operating-system error in the form "op path: reason", said in the
// user's language for the common operations and reasons.
Error osError(std::string_view op, std::string_view path, int errnum);

}  // namespace truvello

#define TRUVELLO_CONCAT_(a, b) a##b
#define TRUVELLO_CONCAT(a, b) TRUVELLO_CONCAT_(a, b)

// TRY(auto x, expr): evaluates expr (a Result); returns its error from the
// enclosing function, or binds the value.
#define TRY(decl, expr)                                                           \
  auto TRUVELLO_CONCAT(try_r_, __LINE__) = (expr);                                \
  if (!TRUVELLO_CONCAT(try_r_, __LINE__))                                         \
    return std::unexpected(std::move(TRUVELLO_CONCAT(try_r_, __LINE__).error())); \
  decl = std::move(*TRUVELLO_CONCAT(try_r_, __LINE__)) /* NOLINT(bugprone-macro-parentheses): decl declares */

// TRY_STATUS(expr): returns the error of a Status from the enclosing function.
#define TRY_STATUS(expr)                                            \
  do {                                                              \
    auto try_s_ = (expr);                                           \
    if (!try_s_) return std::unexpected(std::move(try_s_.error())); \
  } while (0)
