#pragma once

#include <optional>
#include <string>
#include <utility>

namespace orvane {

// A value or the text of what went wrong; errors inside our own layers.
template <typename T> class Expected {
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

} // namespace orvane
