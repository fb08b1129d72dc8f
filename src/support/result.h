/*
 * Carries either a value or an Error text, with Status as the form that has no value. Callers test
 * ok() or the bool conversion before reaching in. Result<T> keeps both in a variant (index 0 for
 * the value, 1 for the error), and Result<void> keeps a failed flag beside the text.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvanel {

// The one failure shape of the program: a plain text. Failures travel to the page
// unchanged, so there is deliberately no error hierarchy or code.
struct Error {
    std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    // std::get throws std::bad_variant_access when the wrong side is asked for, for example
    // value() on a failure.
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Like value(), this throws when called on a success.
    const std::string& error() const { return std::get<1>(m_v).text; }
    Error take_error() && { return std::get<1>(std::move(m_v)); }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // The flag, not the text, marks failure, so an Error with empty text still fails.
    Result(Error error) : m_error(std::move(error.text)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    // On a success this is the empty string.
    const std::string& error() const { return m_error; }
    Error take_error() && { return Error{std::move(m_error)}; }

private:
    std::string m_error;
    bool m_failed = false;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace korvanel
