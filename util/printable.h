#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// `text` as one field of one line, safe to print: every C0 control (tab and newline among them),
// DEL, C1 control (U+0080–U+009F) and line or paragraph separator (U+2028, U+2029) becomes a
// space, and so does each byte that is not part of well-formed UTF-8 (a lone 0x9B is a
// terminal's CSI). Names come from other programs; a reader splits lines on '\n' and fields on
// tabs, and a terminal must never see an escape sequence from them.
std::string printable(std::string_view text);

}  // namespace quillmere
