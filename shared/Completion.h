#pragma once

#include <utility>

namespace orvane {

// Completions may be absent: calls `completion` with `arguments` when there is one.
template <typename Completion, typename... Arguments>
void callCompletion(const Completion& completion, Arguments&&... arguments)
{
    if (completion)
        completion(std::forward<Arguments>(arguments)...);
}

} // namespace orvane
