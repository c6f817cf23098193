#pragma once

#include <optional>
#include <string>
#include <utility>

namespace orvane {

// A value or the text of what went wrong; errors inside our own layers. A result nobody reads is an
// error nobody hears, so ignoring one on purpose takes a cast to void and a word why.
template <typename T> class [[nodiscard]] Expected {
public:
    Expected(T value)
        : m_value(std::move(value))
    {
    }
    static Expected failure(std::string why)
    {
        Expected result;
        result.m_error = std::move(why);
        return result;
    }

    explicit operator bool() const { return m_value.has_value(); }
    T& operator*() { return *m_value; }
    const T& operator*() const { return *m_value; }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }
    const std::string& error() const { return m_error; }

private:
    Expected() = default;
    std::optional<T> m_value;
    std::string m_error;
};

// Success with nothing to hand back, or the text of what went wrong: `return {};` succeeds.
template <> class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    static Expected failure(std::string why)
    {
        Expected result;
        result.m_failed = true;
        result.m_error = std::move(why);
        return result;
    }

    explicit operator bool() const { return !m_failed; }
    const std::string& error() const { return m_error; }

private:
    bool m_failed = false;
    std::string m_error;
};

} // namespace orvane
