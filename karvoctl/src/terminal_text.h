// Showing text that came from a server (location names, ids, messages) without letting it act on
// the terminal: control characters (C0, DEL, C1, and so every ESC sequence), bidirectional
// controls and invisible characters are written as escapes, so a signed catalog cannot forge
// lines, move the cursor, set the window title or reorder what is shown.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace karvoctl {

// For people: backslash escapes (\n, \t, \r, \xHH for other C0 bytes, DEL and bytes that are not
// UTF-8, \uHHHH or \U00HHHHHH for the characters above, \\ for a backslash); everything else as is.
[[nodiscard]] std::string forTerminal(std::string_view text);

// One line of JSON in which the same characters are \u escapes (JSON's own escapes already cover
// C0); text that is not UTF-8 is replaced, not passed on.
[[nodiscard]] std::string jsonForTerminal(const nlohmann::ordered_json& value);

}  // namespace karvoctl
