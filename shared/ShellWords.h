#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Turns any text into exactly one /bin/sh word: single-quoted, each embedded
// single quote written as '\''. Nothing inside can end the quoting or be
// interpreted by the shell.
std::string shellWord(std::string_view text);

} // namespace orvane
