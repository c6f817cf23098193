#include "shared/ShellWords.h"

namespace orvane {

std::string shellWord(std::string_view text)
{
    std::string word;
    word.reserve(text.size() + 2);
    word += '\'';
    for (char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

} // namespace orvane
