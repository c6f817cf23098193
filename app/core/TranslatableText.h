#pragma once

namespace orvane {

// A text the application shows, as its translation key: the English source
// and the translator comment, as QT_TRANSLATE_NOOP3 gives them.
struct TranslatableText {
    const char* source;
    const char* comment;
};

} // namespace orvane
