// What the chat layer hands to the store, and what it asks of it: kept
// rooms, the history of every room, messages for users who are away. The
// server implements it over its store; every call returns at once (writes
// are queued, lookups that touch the database run on the account pool and
// answer through the session's loop).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chat/rooms.h"

// A private message kept for a user who was away.
struct waiting_message {
  std::string sender;
  std::string text;
  int64_t time = 0;
};

class chat_persistence : public history_sink {
 public:
  // Any thread; queued, in the order of the calls for one room.
  virtual void room_kept(const room_record& record) = 0;
  virtual void room_changed(const room_record& record) = 0;  // topic, operators, bans
  virtual void room_deleted(const std::string& room_name) = 0;

  enum class offline_outcome { kept, unknown_user, full, failed };
  // Keeps a message for recipient when it is a registered user; done gets
  // the outcome on some thread (the caller posts it to its loop).
  virtual void keep_offline(const std::string& recipient, const waiting_message& message,
                            std::function<void(offline_outcome)> done) = 0;
  // Takes the messages waiting for recipient, oldest first.
  virtual void take_offline(const std::string& recipient,
                            std::function<void(std::vector<waiting_message>)> done) = 0;
};
