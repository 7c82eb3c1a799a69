// The per-address counts of pending handshakes and sessions, and the
// tickets that give a count back when their connection goes.
#include "limits/address_limits.h"

#include <utility>

// Serves both counts: which points at the counts member to test and raise. The test and the
// increment share one lock, so two threads cannot both take the last place.
bool address_limits::acquire(const peer_key& address, int counts::*which, int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates a zeroed entry for an address not yet held, which a refusal must not leave behind.
  counts& c = counts_[address];
  if (c.*which >= limit) {
    // Reached with both counts zero only when limit is 0 or less; without the erase, refused
    // addresses would pile up in the map.
    if (c.pending == 0 && c.sessions == 0) counts_.erase(address);
    return false;
  }
  ++(c.*which);
  return true;
}

void address_limits::release(const peer_key& address, int counts::*which) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(address);
  // A release without a matching count is ignored, so a count never goes below zero.
  if (found == counts_.end() || found->second.*which == 0) return;
  --(found->second.*which);
  if (found->second.pending == 0 && found->second.sessions == 0) counts_.erase(found);
}

bool address_limits::pending_acquire(const peer_key& address, int limit) {
  return acquire(address, &counts::pending, limit);
}

void address_limits::pending_release(const peer_key& address) { release(address, &counts::pending); }

bool address_limits::session_acquire(const peer_key& address, int limit) {
  return acquire(address, &counts::sessions, limit);
}

void address_limits::session_release(const peer_key& address) { release(address, &counts::sessions); }

int address_limits::pending(const peer_key& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(address);
  return found == counts_.end() ? 0 : found->second.pending;
}

int address_limits::sessions(const peer_key& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(address);
  return found == counts_.end() ? 0 : found->second.sessions;
}

size_t address_limits::entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_.size();
}

address_ticket::address_ticket(address_limits* limits, const peer_key& address, kind what, int limit)
    : address_(address), what_(what) {
  if (!limits) return;
  const bool taken =
      what == pending ? limits->pending_acquire(address, limit) : limits->session_acquire(address, limit);
  // Set only on success, so the destructor of a refused ticket gives nothing back.
  if (taken) limits_ = limits;
}

// Emptying other leaves one owner of the count, which is therefore given back once.
address_ticket::address_ticket(address_ticket&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), address_(other.address_), what_(other.what_) {}

address_ticket& address_ticket::operator=(address_ticket&& other) noexcept {
  // On a self-move, reset() would give back the count that the ticket should keep.
  if (this != &other) {
    reset();
    limits_ = std::exchange(other.limits_, nullptr);
    address_ = other.address_;
    what_ = other.what_;
  }
  return *this;
}

void address_ticket::reset() {
  if (!limits_) return;
  if (what_ == pending) {
    limits_->pending_release(address_);
  } else {
    limits_->session_release(address_);
  }
  // Makes a later reset(), including the destructor's, do nothing.
  limits_ = nullptr;
}
