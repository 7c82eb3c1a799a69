// The visible form of untrusted text, shared by the server's log and the
// client's screen.
#pragma once

#include <cstddef>

// Copies text into out (out_size bytes, always terminated) with what could
// act on a terminal or break a line written visibly: every control byte as
// "^" and a letter (ESC as "^[", line end as "^J") and DEL as "^?"; the C1
// controls U+0080..U+009F, the invisible and bidirectional marks U+061C,
// U+200B..U+200F, U+2028, U+2029, U+202A..U+202E, U+2060..U+2064,
// U+2066..U+2069 and U+FEFF as "<U+XXXX>"; and each byte that is not part of valid
// UTF-8 as "<XX>" (two upper-case hexadecimal digits). All other UTF-8 is
// copied as it is. A sign that does not fit whole is left out with all that
// follows. Returns the length written.
size_t make_visible(const char* text, char* out, size_t out_size);
