// The room-name folding that every store and the history writer share.
#include "store/chat_store.h"

namespace {

// ASCII letters only: other bytes, UTF-8 among them, keep their value, so a
// key never depends on the locale.
char fold_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string room_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = fold_byte(c);
  return key;
}

bool room_names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_byte(a[i]) != fold_byte(b[i])) return false;
  return true;
}
