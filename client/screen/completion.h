// What Tab completes: commands after "/" at the start of the line, and the
// names of people seen (members from "/who" answers and senders). Used by
// the client's one thread only.
#pragma once

#include <string>
#include <vector>

// Remembers name (a sender or a member) for completion; at most
// completion_names_max are kept, the later ones dropped.
constexpr size_t completion_names_max = 2000;
void completion_add_name(const std::string& name);

// Takes the names of a member list, "Members of ROOM (N): a, b, c".
// Ignores any other line.
void completion_add_members(const char* line);

// The candidates for the word prefix: commands when command is true (the
// word starts the line and begins with "/"), else names, each in sorted
// order. Pure apart from reading the names kept.
std::vector<std::string> completion_candidates(const std::string& prefix, bool command);

// Forgets every name.
void completion_clear();
