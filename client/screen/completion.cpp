// The names and commands that Tab completes.
#include "screen/completion.h"

#include <cstring>
#include <set>


namespace {

// Keeps one sorted set of names for the whole process and answers prefix queries from it or from
// the fixed command list. Names come in singly or cut out of a member list, and both ways pass the
// same check and limit. Commands are returned in the order of this array, so a new one must go in
// at its sorted place.
const char* const commands[] = {"/ban",  "/delroom", "/deop", "/help",  "/join", "/keep",  "/kick", "/me",
                                 "/msg",  "/mute",    "/op",   "/part",  "/quit", "/rooms", "/topic",
                                 "/unban", "/who"};
const char members_prefix[] = "Members of ";
const char member_separator[] = ", ";

std::set<std::string>& names() {
  static std::set<std::string> kept;  // every name seen, sorted
  return kept;
}

// A user name as the server prints it: no blank, no comma, no control.
bool is_name(const std::string& name) {
  if (name.empty() || name.size() > 31) return false;
  // Read as unsigned, so that the bytes of UTF-8 letters, 0x80 and up, do not turn negative and
  // fail the blank test.
  for (unsigned char c : name) {
    if (c <= ' ' || c == ',' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

void completion_add_name(const std::string& name) {
  if (is_name(name) && names().size() < completion_names_max) names().insert(name);
}

void completion_add_members(const char* line) {
  if (strncmp(line, members_prefix, sizeof members_prefix - 1) != 0) return;
  const char* list = strstr(line, "): ");
  if (!list) return;
  const char* p = list + 3;
  while (*p) {
    const char* end = strstr(p, member_separator);
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    std::string name(p, length);
    // "... and 3 more" closes a cut list; it names nobody.
    if (name.rfind("...", 0) != 0) completion_add_name(name);
    if (!end) break;
    p = end + sizeof member_separator - 1;
  }
}

std::vector<std::string> completion_candidates(const std::string& prefix, bool command) {
  std::vector<std::string> found;
  if (command) {
    for (const char* c : commands) {
      if (strncmp(c, prefix.c_str(), prefix.size()) == 0) found.emplace_back(c);
    }
    return found;
  }
  // In sorted order the names that share a prefix stand together, so the walk starts at the first
  // and stops at the first mismatch. An empty prefix yields all names.
  for (auto it = names().lower_bound(prefix); it != names().end(); ++it) {
    if (it->compare(0, prefix.size(), prefix) != 0) break;
    found.push_back(*it);
  }
  return found;
}

void completion_clear() { names().clear(); }
