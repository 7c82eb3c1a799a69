// Tests of the SQLite chat store on a real chat.db in a fresh directory:
// kept rooms and their lists, room passwords, offline messages, and the
// upgrade in place of a database made before any of them was stored.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "store/accounts.h"
#include "store/room_password.h"
#include "test_chat_store_support.h"

namespace {

// Exercises sqlite_chat_store on real files, reading results back through the store itself and
// through query(), which opens a second, read-only connection and so sees only committed rows. The
// fixture's open() destroys the current store before making the next, so a second open() in a test
// stands for a server restart. A reference returned by an earlier open() dangles from then on,
// which is why tests go on through store_ after reopening. The upgrade tests plant an older schema
// first, so that their first open() has something to convert.
constexpr store_time NOW = 1767000000;  // a fixed "now" for the age rules

// The state of a kept room in one line, for comparisons that print it.
std::string describe(const kept_room& room) {
  // The password hash is left out, so a test that depends on it has to compare that field itself.
  std::string text = room.name + "|" + room.owner + "|" + (room.is_private ? "private" : "public") +
                     "|" + room.topic + "|" + std::to_string(room.created) + "|ops:";
  // Names are printed in the order the store returned them, each followed by a comma, so an empty
  // list leaves just "ops:".
  for (const std::string& name : room.operators) text += name + ",";
  text += "|bans:";
  for (const std::string& name : room.bans) text += name + ",";
  return text;
}

kept_room den_room() {
  kept_room room;
  room.name = "Den";
  room.owner = "alice";
  room.topic = "plans for the weekend";
  // Not in alphabetical order, while the reads expect "bob,carol,": a store that returned
  // insertion order would fail the comparison.
  room.operators = {"carol", "bob"};
  room.bans = {"mallory"};
  room.created = NOW;
  return room;
}

using ChatStoreRooms = ChatStoreTest;

TEST_F(ChatStoreRooms, KeptRoomSurvivesReopenAndIsFoundInAnyCase) {
  ASSERT_EQ(open().room_keep(den_room()), store_result::ok);
  // Drops the first store and opens the file again, so the reads below come from disk and not from
  // state held in memory.
  open();
  const std::string expected = "Den|alice|public|plans for the weekend|1767000000|ops:bob,carol,|bans:mallory,";
  for (const char* name : {"Den", "den", "DEN", "dEN"}) {
    kept_room found;
    ASSERT_EQ(store_->room_find(name, &found), store_result::ok) << name;
    EXPECT_EQ(describe(found), expected) << name;
  }
  kept_room other_case = den_room();
  other_case.name = "DEN";
  // Name clashes ignore case as lookups do: "DEN" collides with the kept "Den", and the second
  // room is refused rather than overwriting the first.
  EXPECT_EQ(store_->room_keep(other_case), store_result::exists);
  kept_room missing;
  EXPECT_EQ(store_->room_find("Dens", &missing), store_result::not_found);

  std::vector<kept_room> rooms;
  ASSERT_EQ(store_->room_list(&rooms), store_result::ok);
  std::vector<std::string> names;
  for (const kept_room& room : rooms) names.push_back(room.name);
  // The lobby row comes from open() and is older than Den, so this order also shows that the list
  // does not follow insertion.
  EXPECT_EQ(names, (std::vector<std::string>{"Den", "lobby"}));
}

TEST_F(ChatStoreRooms, TopicOperatorsAndBansChangeAndPersist) {
  ASSERT_EQ(open().room_keep(den_room()), store_result::ok);
  EXPECT_EQ(store_->room_set_topic("den", "new topic"), store_result::ok);
  EXPECT_EQ(store_->room_add_operator("DEN", "dave"), store_result::ok);
  EXPECT_EQ(store_->room_add_operator("den", "dave"), store_result::ok);  // twice: one entry
  EXPECT_EQ(store_->room_remove_operator("den", "carol"), store_result::ok);
  // Removing a name that is not listed still succeeds as long as the room is kept; not_found is
  // reserved for a missing room.
  EXPECT_EQ(store_->room_remove_operator("den", "nobody"), store_result::ok);
  EXPECT_EQ(store_->room_add_ban("den", "Mallory"), store_result::ok);  // user names are exact
  EXPECT_EQ(store_->room_remove_ban("den", "mallory"), store_result::ok);
  open();
  kept_room found;
  ASSERT_EQ(store_->room_find("den", &found), store_result::ok);
  // Operators: bob and carol, plus dave once, minus carol. Bans: "mallory" and "Mallory" were two
  // entries, and only the lower-case one was removed.
  EXPECT_EQ(describe(found), "Den|alice|public|new topic|1767000000|ops:bob,dave,|bans:Mallory,");

  // A room that is not kept has nothing to change.
  const struct {
    // The store calls run while this array is initialised, in the order listed, so they have all
    // finished before the loop compares results; this label tells which one failed.
    const char* what;
    store_result result;
  } unknown[] = {
      {"topic", store_->room_set_topic("attic", "x")},
      {"add operator", store_->room_add_operator("attic", "bob")},
      {"remove operator", store_->room_remove_operator("attic", "bob")},
      {"add ban", store_->room_add_ban("attic", "bob")},
      {"remove ban", store_->room_remove_ban("attic", "bob")},
      {"delete", store_->room_delete("attic")},
  };
  for (const auto& call : unknown) EXPECT_EQ(call.result, store_result::not_found) << call.what;
  // The room exists here, so the refusal can only come from the empty name.
  EXPECT_EQ(store_->room_add_operator("den", ""), store_result::refused);
}

TEST_F(ChatStoreRooms, DeletedRoomLeavesNoListsForOneMadeAgain) {
  ASSERT_EQ(open().room_keep(den_room()), store_result::ok);
  ASSERT_EQ(store_->room_delete("dEn"), store_result::ok);
  kept_room found;
  EXPECT_EQ(store_->room_find("Den", &found), store_result::not_found);
  // Counted in the tables directly, because room_find no longer reaches the lists of a deleted
  // room and could not show rows left behind.
  EXPECT_EQ(query("SELECT count(*) FROM room_operators"), std::vector<std::string>{"0"});
  EXPECT_EQ(query("SELECT count(*) FROM room_bans"), std::vector<std::string>{"0"});

  kept_room again;
  again.name = "den";
  again.owner = "zoe";
  ASSERT_EQ(store_->room_keep(again), store_result::ok);
  ASSERT_EQ(store_->room_find("DEN", &found), store_result::ok);
  // The new room sets only name and owner, so a topic, creation time, operator or ban showing up
  // here would have leaked from the deleted Den.
  EXPECT_EQ(describe(found), "den|zoe|public||0|ops:|bans:");
  EXPECT_EQ(store_->room_delete("den"), store_result::ok);
  EXPECT_EQ(store_->room_delete("den"), store_result::not_found);
}

TEST(RoomPassword, HashForm) {
  const std::string hash = room_password_hash("Vault-Pass-42");
  EXPECT_TRUE(is_sha512_crypt(hash)) << hash;
  EXPECT_NE(room_password_hash("Vault-Pass-42"), hash);  // a fresh salt each time
  EXPECT_TRUE(room_password_hash_matches("Vault-Pass-42", hash));
  EXPECT_FALSE(room_password_hash_matches("vault-pass-42", hash));
  // The 15 bytes are the 13 of the password, a NUL and an "x". Code that treated the input as a C
  // string would stop at the NUL and accept it, so the whole length has to count.
  EXPECT_FALSE(room_password_hash_matches(std::string("Vault-Pass-42\0x", 15), hash));

  // A SHA-512 digest is 512 bits and crypt packs 6 bits into a character, which gives 86
  // characters. The "$5$" case uses 43, the right length for SHA-256, so that only its method
  // prefix is wrong.
  const std::string h86(86, 'a');
  const struct {
    std::string text;
    bool crypt;
  } cases[] = {
      {"$6$abcdefgh$" + h86, true},
      {"$6$rounds=5000$abcdefgh$" + h86, true},
      {"$6$abcdefghijklmnop$" + h86, true},
      {"", false},
      {"Vault-Pass-42", false},
      {"$6$" + h86, false},                       // no salt
      {"$6$$" + h86, false},                      // empty salt
      {"$6$abcdefghijklmnopq$" + h86, false},     // salt over 16
      {"$6$abc$" + std::string(85, 'a'), false},  // hash too short
      {"$6$abc$" + h86 + "a", false},             // hash too long
      {"$6$ab!c$" + h86, false},                  // not the crypt alphabet
      {"$5$abc$" + std::string(43, 'a'), false},  // another method
      {"$6$rounds=$abc$" + h86, false},
      {"$6$rounds=5x$abc$" + h86, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sha512_crypt(c.text), c.crypt) << c.text;
}

TEST_F(ChatStoreRooms, PasswordIsCheckedAndNeverStoredInClear) {
  const std::string clear = "Vault-Pass-42";
  kept_room vault;
  vault.name = "Vault";
  vault.owner = "alice";
  vault.is_private = true;
  vault.password_hash = clear;  // a password in clear is not a hash: refused
  EXPECT_EQ(open().room_keep(vault), store_result::refused);
  // The right prefix alone is not enough; the hash part must have its full length too.
  vault.password_hash = "$6$abc$tooshort";
  EXPECT_EQ(store_->room_keep(vault), store_result::refused);
  vault.password_hash = room_password_hash(clear);
  // Also shows that the two refusals above left no row behind, since otherwise this call would
  // return exists.
  ASSERT_EQ(store_->room_keep(vault), store_result::ok);
  // A room without a password, needed below to show that an empty password does not match an
  // absent one.
  kept_room open_room;
  open_room.name = "square";
  ASSERT_EQ(store_->room_keep(open_room), store_result::ok);

  open();
  EXPECT_TRUE(store_->room_password_matches("vault", clear));
  EXPECT_FALSE(store_->room_password_matches("vault", "vault-pass-42"));
  EXPECT_FALSE(store_->room_password_matches("vault", ""));
  EXPECT_FALSE(store_->room_password_matches("square", ""));  // no password to match
  EXPECT_FALSE(store_->room_password_matches("nowhere", clear));
  kept_room found;
  ASSERT_EQ(store_->room_find("VAULT", &found), store_result::ok);
  EXPECT_TRUE(found.is_private);
  EXPECT_EQ(found.password_hash, vault.password_hash);

  // Open, the rows may be in the WAL file still; closed, in chat.db alone.
  for (bool open : {true, false}) {
    // Within this loop "open" is the bool and hides the fixture's open(). Closing the last
    // connection makes SQLite move the WAL content into chat.db, so the second pass searches the
    // main file with all rows in it.
    if (!open) close();
    for (const char* file : {"chat.db", "chat.db-wal"}) {
      const std::string bytes = read_file(dir_.file(file));
      EXPECT_EQ(bytes.find(clear), std::string::npos) << file << (open ? " while open" : "");
    }
  }
  // Only Vault counts: square was kept without a hash, and the lobby's password is NULL, which
  // LIKE does not match.
  EXPECT_EQ(query("SELECT count(*) FROM rooms WHERE password LIKE '$6$%'"), std::vector<std::string>{"1"});
}

using ChatStoreOffline = ChatStoreTest;

// The number goes into the text, so a test can tell from the texts alone which messages came back
// and in what order.
offline_message message_for(const std::string& recipient, int n, store_time time) {
  return {recipient, "alice", "message " + std::to_string(n), time};
}

TEST_F(ChatStoreOffline, HundredWaitThe101stIsRefusedAndTakingEmptiesInOrder) {
  sqlite_chat_store& store = open();
  for (int i = 0; i < OFFLINE_LIMIT; ++i)
    ASSERT_EQ(store.offline_store(message_for("bob", i, NOW + i)), store_result::ok) << i;
  // Numbers 0 to 99 are waiting, so number 100 is the 101st message.
  EXPECT_EQ(store.offline_store(message_for("bob", 100, NOW + 100)), store_result::full);
  EXPECT_EQ(store.offline_store(message_for("Bob", 0, NOW)), store_result::ok);  // another user

  open();
  std::vector<offline_message> taken;
  ASSERT_EQ(store_->offline_take("bob", NOW + 200, &taken), store_result::ok);
  // Must be an ASSERT, because the loop below indexes up to OFFLINE_LIMIT - 1.
  ASSERT_EQ(taken.size(), 100u);
  for (int i = 0; i < OFFLINE_LIMIT; ++i) {
    EXPECT_EQ(taken[i].text, "message " + std::to_string(i));
    EXPECT_EQ(taken[i].time, NOW + i);
    EXPECT_EQ(taken[i].sender, "alice");
    EXPECT_EQ(taken[i].recipient, "bob");
  }
  // The vector still holds the hundred messages from the first take, so the call has to clear it,
  // not just add nothing.
  ASSERT_EQ(store_->offline_take("bob", NOW + 200, &taken), store_result::ok);
  EXPECT_TRUE(taken.empty());  // delivered once
  // Taking the messages frees the recipient's quota again.
  EXPECT_EQ(store_->offline_store(message_for("bob", 101, NOW + 300)), store_result::ok);
  ASSERT_EQ(store_->offline_take("Bob", NOW + 200, &taken), store_result::ok);
  EXPECT_EQ(taken.size(), 1u);
}

TEST_F(ChatStoreOffline, MessagesExpireAfterThirtyDays) {
  sqlite_chat_store& store = open();
  // The expiry boundary seen from NOW: a message with exactly this time has expired, one a second
  // younger has not.
  const store_time month_ago = NOW - OFFLINE_KEEP_SECONDS;
  // A hundred expired ones do not count against the limit.
  for (int i = 0; i < OFFLINE_LIMIT; ++i)
    ASSERT_EQ(store.offline_store(message_for("bob", i, month_ago - i)), store_result::ok);
  // This is bob's 101st row, accepted because the hundred before it are all at least
  // OFFLINE_KEEP_SECONDS older.
  ASSERT_EQ(store.offline_store(message_for("bob", 500, NOW)), store_result::ok);
  ASSERT_EQ(store.offline_store(message_for("carol", 501, month_ago + 1)), store_result::ok);
  ASSERT_EQ(store.offline_store(message_for("carol", 502, month_ago)), store_result::ok);

  ASSERT_EQ(store.offline_prune(NOW), store_result::ok);
  // Of carol's two messages, 502 lies on the boundary and goes, while 501 is one second inside it
  // and stays.
  EXPECT_EQ(query("SELECT recipient, content FROM offline_messages ORDER BY id"),
            (std::vector<std::string>{"bob|message 500", "carol|message 501"}));
  std::vector<offline_message> taken;
  // One second later, message 501 is exactly OFFLINE_KEEP_SECONDS old. No prune has run since, so
  // the take itself must hold it back.
  ASSERT_EQ(store.offline_take("carol", NOW + 1, &taken), store_result::ok);  // a month old now
  EXPECT_TRUE(taken.empty());
  ASSERT_EQ(store.offline_take("bob", NOW + 1, &taken), store_result::ok);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].text, "message 500");
  // Message 501 was never delivered, yet its row is gone too: a take deletes expired messages and
  // does not merely skip them.
  EXPECT_EQ(query("SELECT count(*) FROM offline_messages"), std::vector<std::string>{"0"});
}

// The database as the server made it before rooms and history were stored.
constexpr char OLD_SCHEMA[] =
    "CREATE TABLE users (username TEXT PRIMARY KEY, password TEXT, role INTEGER);"
    "CREATE TABLE rooms (name TEXT PRIMARY KEY, description TEXT, is_private INTEGER, password TEXT);"
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "room TEXT, sender TEXT, content TEXT, timestamp INTEGER, "
    "FOREIGN KEY (room) REFERENCES rooms (name), "
    "FOREIGN KEY (sender) REFERENCES users (username));"
    "INSERT INTO rooms (name, description, is_private, password) "
    "VALUES ('lobby', 'Default chat room', 0, NULL);"
    "INSERT INTO users VALUES ('alice', '$6$0123456789abcdef$stored', 0);"
    "INSERT INTO messages (room, sender, content, timestamp) VALUES ('Lobby', 'alice', 'old line', 1700000000);";

// Writes the old schema and its rows before any store exists, so the first open() in each test
// performs the upgrade. It also saves the CREATE statement of users, which SQLite keeps as text,
// so a test can show that the upgrade left that table's definition alone.
class ChatStoreUpgrade : public ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    execute_sql(db_path(), OLD_SCHEMA);
    users_before_ = query("SELECT sql FROM sqlite_master WHERE name = 'users'");
  }
  std::vector<std::string> users_before_;
};

TEST_F(ChatStoreUpgrade, OldDatabaseOpensKeepsItsRowsAndTakesNewData) {
  sqlite_chat_store& store = open();
  kept_room lobby;
  ASSERT_EQ(store.room_find("LOBBY", &lobby), store_result::ok);
  // The old table had no owner, topic or creation time, so they read as blank and 0. The old
  // description is not taken over as the topic; it stays in its own column.
  EXPECT_EQ(describe(lobby), "lobby||public||0|ops:|bans:");
  EXPECT_EQ(query("SELECT description FROM rooms"), std::vector<std::string>{"Default chat room"});
  EXPECT_EQ(query("SELECT sql FROM sqlite_master WHERE name = 'users'"), users_before_);
  EXPECT_EQ(query("SELECT * FROM users"), std::vector<std::string>{"alice|$6$0123456789abcdef$stored|0"});
  std::vector<history_line> lines;
  // The old row names its room "Lobby", so finding it as "lobby" depends on the key filled in by
  // the upgrade.
  ASSERT_EQ(store.history_recent("lobby", 5, &lines), store_result::ok);
  ASSERT_EQ(lines.size(), 1u);  // the old row got its key
  EXPECT_EQ(lines[0].text, "old line");
  EXPECT_EQ(lines[0].kind, history_kind::chat);

  // A line of a room without a rooms row, by a sender without a users row:
  // the foreign keys of messages are not enforced.
  history_step step;
  step.line = {"attic", "ghost", "hello", NOW, history_kind::action};
  ASSERT_TRUE(store.history_write(std::span<const history_step>(&step, 1)));
  ASSERT_EQ(store.room_keep(den_room()), store_result::ok);
  ASSERT_EQ(store.offline_store(message_for("alice", 1, NOW)), store_result::ok);

  // A second start upgrades nothing and loses nothing.
  open();
  ASSERT_EQ(store_->history_recent("ATTIC", 5, &lines), store_result::ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, history_kind::action);
  kept_room den;
  EXPECT_EQ(store_->room_find("den", &den), store_result::ok);
  close();
  EXPECT_EQ(query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // WAL mode is recorded in the database file, so this connection reports it without having set
  // it.
  EXPECT_EQ(query("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(ChatStoreUpgrade, AccountStoreStillWorksOnTheUpgradedFile) {
  open();
  // init_database() is given no path, so the test has to be inside the scratch directory when it
  // runs.
  WorkingDirectory cwd(dir_.path());
  ASSERT_TRUE(cwd.entered());
  ASSERT_EQ(init_database(), 1);  // beside the open chat store, as the server runs them
  EXPECT_EQ(register_user("bob", "bob-secret"), 1);
  EXPECT_EQ(authenticate_user("bob", "bob-secret"), 1);
  // alice came with the old users table, so her name is already taken.
  EXPECT_EQ(register_user("alice", "other"), 0);
  close_database();
  EXPECT_EQ(query("SELECT count(*) FROM rooms WHERE name = 'lobby'"), std::vector<std::string>{"1"});
}

TEST_F(ChatStoreTest, NewFileIsPrivateAndTheAccountStoreCanAddItsTable) {
  open();
  struct stat info{};
  ASSERT_EQ(stat(db_path().c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::vector<std::string> lobby_row = {"lobby|Default chat room|0|<null>|lobby"};
  EXPECT_EQ(query("SELECT name, description, is_private, password, name_key FROM rooms"), lobby_row);

  WorkingDirectory cwd(dir_.path());
  ASSERT_TRUE(cwd.entered());
  ASSERT_EQ(init_database(), 1);
  EXPECT_EQ(register_user("bob", "bob-secret"), 1);
  EXPECT_EQ(authenticate_user("bob", "bob-secret"), 1);
  close_database();
  // The same row as before, so the account store's start neither changed the lobby nor added a
  // second one.
  EXPECT_EQ(query("SELECT name, description, is_private, password, name_key FROM rooms"), lobby_row);
}

TEST_F(ChatStoreTest, UnreadableFileFailsTheOpen) {
  {
    FILE* file = fopen(db_path().c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("this is not a database, only some text that fills the page", file);
    fclose(file);
  }
  // SQLite checks the file header when it first reads the file, not in its open call, so the store
  // must run something on the database before it can report this failure.
  EXPECT_EQ(sqlite_chat_store::open(db_path()), nullptr);
  // SQLite can create a missing file but not a missing directory.
  EXPECT_EQ(sqlite_chat_store::open(dir_.file("no-such-dir/chat.db")), nullptr);
}

}  // namespace
