// The visible form of untrusted text, shared by the server's log and the
// client's screen.
#pragma once

#include <cstddef>

// Copies text into out (out_size bytes, always terminated) with what could
// act on a terminal or break a line written visibly: every control byte as
// "^" and a letter (ESC as "^[", line end as "^J") and DEL as "^?"; the C1
// controls U+0080..U+009F and the bidirectional controls U+202A..U+202E and
// U+2066..U+2069 as "<U+XXXX>"; and each byte that is not part of valid
// UTF-8 as "<XX>" (two upper-case hexadecimal digits). All other UTF-8 is
// copied as it is. A sign that does not fit whole is left out with all that
// follows. Returns the length written.
size_t make_visible(const char* text, char* out, size_t out_size);
