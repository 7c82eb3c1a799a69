// A worker's connections, its mailbox dispatch and the end of each turn.
#include "net/worker.h"

#include "net/core.h"

namespace {

// A connection id carries its worker's index in the top byte, so a message
// can never reach a connection of another worker by mistake, and a serial
// that never repeats, so a message for a closed one finds nothing.
uint64_t make_id(int worker_index, uint64_t serial) {
  return (static_cast<uint64_t>(worker_index) << 56) | serial;
}

}  // namespace

worker::worker(server_core& core, int index) : core_(core), index_(index), loop_(index) {
  loop_.set_message_handler([this](loop_message& m) { on_message(m); });
  loop_.set_turn_end([this] { turn_end(); });
}

void worker::adopt(unique_fd fd, peer_info peer, int64_t accepted_ms, address_ticket pending) {
  uint64_t id = make_id(index_, next_serial_++);
  auto owned = std::make_unique<connection>(*this, std::move(fd), id, std::move(peer), accepted_ms);
  connection* c = owned.get();
  connections_.emplace(id, std::move(owned));
  c->hold_pending_ticket(std::move(pending));
  c->watch_events();
  loop_.at(accepted_ms + core_.handshake_wait_ms(), [this, id] {
    if (connection* late = find(id)) late->handshake_expired();
  });
}

connection* worker::find(uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end() || found->second->closed_) return nullptr;
  return found->second.get();
}

void worker::mark_dirty(connection* c) {
  if (c->dirty_) return;
  c->dirty_ = true;
  dirty_.push_back(c);
}

void worker::retire(connection* c) {
  auto found = connections_.find(c->id());
  if (found == connections_.end()) return;
  retired_.push_back(std::move(found->second));
  connections_.erase(found);
}

std::vector<connection*> worker::all_connections() {
  std::vector<connection*> list;
  list.reserve(connections_.size());
  for (auto& [id, c] : connections_) {
    if (!c->closed_) list.push_back(c.get());
  }
  return list;
}

namespace {
constexpr int64_t GATE_RECHECK_MS = 50;  // how often a gated handshake looks at the gate
}  // namespace

void worker::watch_gated(connection* c) {
  gated_.push_back(c->id());
  if (gated_.size() == 1) loop_.at(monotonic_ms() + GATE_RECHECK_MS, [this] { recheck_gated(); });
}

void worker::recheck_gated() {
  std::vector<uint64_t> waiting;
  for (uint64_t id : gated_) {
    connection* c = find(id);
    if (c && !c->recheck_gate()) waiting.push_back(id);
  }
  gated_.swap(waiting);
  if (!gated_.empty()) loop_.at(monotonic_ms() + GATE_RECHECK_MS, [this] { recheck_gated(); });
}

void worker::drop_largest_queue() {
  connection* largest = nullptr;
  for (auto& [id, c] : connections_) {
    if (c->closed_ || c->dropped_ || c->state() != connection::phase::session) continue;
    if (!largest || c->queued_bytes() > largest->queued_bytes()) largest = c.get();
  }
  largest_queue_.store(0, std::memory_order_relaxed);
  if (largest && largest->queued_bytes() > 0) largest->drop_at_turn_end();
  // The freed bytes go back now, not at the end of the turn: the next
  // relief may start as soon as this one ends.
  core_.count_queued(queued_delta_);
  queued_delta_ = 0;
}

void worker::on_message(loop_message& message) {
  if (message.what == loop_message::kind::room_line) {
    members_.deliver(message.target, message.seq, message.exclude, message.text);
  } else if (message.what == loop_message::kind::direct_line) {
    if (connection* c = find(message.target)) c->send(std::move(message.text));
  }
}

// Each connection with output gets one gathering write; those that closed
// during the turn are freed here, when nothing of the turn refers to them.
void worker::turn_end() {
  for (size_t i = 0; i < dirty_.size(); ++i) {
    connection* c = dirty_[i];
    c->dirty_ = false;
    if (!c->closed_) c->flush();
  }
  dirty_.clear();
  retired_.clear();
  if (queued_delta_ != 0) {
    core_.count_queued(queued_delta_);
    queued_delta_ = 0;
  }
}
