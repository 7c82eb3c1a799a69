# Renders what a program wrote to its terminal as the screen a user sees.
# Usage: screen.py COLUMNS ROWS < bytes. Prints the cursor as "ROW COLUMN"
# (counted over scroll-back and screen together, from 0), then every line of
# scroll-back and screen, blanks at their ends removed (on the cursor's line
# only those behind the cursor), empty lines below the cursor dropped; then a
# line of one "\x1e" and, for each line, its cells as "R" (reverse video) or ".". The terminal has no "\n" to "\r\n" translation in the tests, so
# the screen treats a line feed as a new line, as the translation would.
import sys

import pyte


def main():
    columns, rows = int(sys.argv[1]), int(sys.argv[2])
    screen = pyte.HistoryScreen(columns, rows, history=100000, ratio=0.5)
    screen.set_mode(pyte.modes.LNM)
    stream = pyte.ByteStream(screen)
    stream.feed(sys.stdin.buffer.read())
    rows_of_cells = list(screen.history.top) + [screen.buffer[y] for y in range(rows)]
    lines = ["".join(line[x].data for x in range(columns)).rstrip() for line in screen.history.top]
    lines += [line.rstrip() for line in screen.display]
    masks = ["".join("R" if line[x].reverse else "." for x in range(columns)) for line in rows_of_cells]
    scrolled = len(screen.history.top)
    cursor_row = scrolled + screen.cursor.y
    # The cursor line keeps its blanks up to the cursor: "[lobby]> " is what
    # a user sees when the cursor waits behind the prompt.
    if cursor_row < len(lines):
        lines[cursor_row] = lines[cursor_row].ljust(screen.cursor.x)
    while len(lines) > cursor_row + 1 and lines[-1] == "":
        lines.pop()
    out = sys.stdout
    out.write("%d %d\n" % (cursor_row, screen.cursor.x))
    out.write("\n".join(lines))
    out.write("\n\x1e\n")
    out.write("\n".join(masks[i][:len(lines[i])] for i in range(len(lines))))
    out.write("\n")


main()
