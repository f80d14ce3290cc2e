#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace saldex::core {

// What callers branch on; the text itself is for the user. The most specific kind
// that holds is set where the error is made, and wrapping keeps it.
enum class ErrorKind {
    Other,             // none of the below (an internal fault, an unexpected answer)
    Unauthenticated,   // the credentials were refused (HTTP 401, a rejected grant)
    PermissionDenied,  // known, but not allowed (HTTP 403)
    NotFound,          // the thing asked for does not exist (HTTP 404)
    InvalidInput,      // the request itself is wrong (a malformed address, HTTP 400/422)
    Unavailable,       // nobody answered: refused, unreachable, connection dropped, HTTP 502/503
    DeadlineExceeded,  // a time limit ran out
    Cancelled,         // the caller gave up
    Unimplemented,     // the peer or this front does not offer this (HTTP 501, no file dialog)
};

class Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
        : text_(std::move(text)), kind_(kind) {}

    // prefix + cause's text; the cause's kind is kept so callers can still
    // see that a wrapped failure was a timeout or a refusal.
    static Error wrap(std::string_view prefix, const Error& cause) {
        return Error(std::string(prefix) + cause.text_, cause.kind_);
    }

    const std::string& text() const { return text_; }
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind k) const { return kind_ == k; }

private:
    std::string text_;
    ErrorKind kind_ = ErrorKind::Other;
};

// std::expected that a caller cannot drop unnoticed: libstdc++ 12 does not mark
// std::expected [[nodiscard]], and a dropped failure goes untold. The build makes the
// warning an error; a Result dropped on purpose is cast to void with the reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
};

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
    return std::unexpected(Error(std::move(text), kind));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace saldex::core
