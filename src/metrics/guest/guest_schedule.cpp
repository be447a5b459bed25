/*
 * Keeps one entry per domain with its due time, its failures and whether an ask is under way. An
 * ask goes out through TakeDue() and comes back through Done(), or through Return() if it could
 * not start; until then its domain is not handed out again. TakeLate() reports a slow ask but
 * leaves it under way.
 */
#include "metrics/guest/guest_schedule.hpp"

#include <algorithm>

namespace corvane::metrics {

void GuestSchedule::Seen(const std::string& uuid, const std::string& vm, AgentState state, Clock::time_point now,
                         bool afresh) {
  auto [found, added] = entries_.try_emplace(uuid);
  Entry& entry = found->second;
  // A domain forgotten and seen again gets a new number, by which Done() and Return() tell an old
  // ask from the new entry.
  if (added) entry.id = next_id_++;
  entry.vm = vm;
  const bool connected = state != AgentState::kDisconnected;
  // A domain seen again with its agent still connected keeps its due time and failures, so a plain
  // refresh neither hurries an ask nor cuts a back-off short.
  if (connected && (added || afresh || !entry.connected)) {
    entry.failures = 0;
    entry.due = now;
  }
  entry.connected = connected;
}

void GuestSchedule::Forget(const std::string& uuid) { entries_.erase(uuid); }

void GuestSchedule::Retain(const std::set<std::string>& uuids) {
  std::erase_if(entries_, [&](const auto& entry) { return !uuids.contains(entry.first); });
}

std::vector<GuestAsk> GuestSchedule::TakeDue(Clock::time_point now, std::size_t limit) {
  std::vector<std::pair<std::string, Entry*>> due;
  for (auto& [uuid, entry] : entries_) {
    if (Waiting(entry) && entry.due <= now) due.emplace_back(uuid, &entry);
  }
  // Longest overdue first, so that a small limit does not keep passing over the same domains.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.second->due < b.second->due; });
  std::vector<GuestAsk> asks;
  for (auto& [uuid, entry] : due) {
    if (asks.size() == limit) break;
    entry->asking = true;
    entry->late = false;
    entry->asked = now;
    asks.push_back({uuid, entry->vm, entry->id});
  }
  return asks;
}

// `due` was left alone by TakeDue(), so the domain keeps its place in the order.
void GuestSchedule::Return(const GuestAsk& ask) {
  const auto found = entries_.find(ask.uuid);
  if (found != entries_.end() && found->second.id == ask.entry) found->second.asking = false;
}

bool GuestSchedule::Done(const GuestAsk& ask, bool answered, Clock::time_point started, Clock::time_point now) {
  const auto found = entries_.find(ask.uuid);
  if (found == entries_.end() || found->second.id != ask.entry) return false;
  Entry& entry = found->second;
  entry.asking = false;
  if (answered) {
    entry.failures = 0;
    // Counted from the start, so the time an answer takes does not stretch the interval; a failure
    // counts from its end.
    entry.due = started + interval_;
  } else {
    ++entry.failures;
    entry.due = now + Backoff(entry.failures);
  }
  return true;
}

std::vector<GuestAsk> GuestSchedule::TakeLate(Clock::time_point now) {
  std::vector<GuestAsk> late;
  for (auto& [uuid, entry] : entries_) {
    if (entry.asking && !entry.late && entry.asked + kAnswerWait <= now) {
      entry.late = true;
      late.push_back({uuid, entry.vm, entry.id});
    }
  }
  return late;
}

std::optional<GuestSchedule::Clock::time_point> GuestSchedule::NextDue() const {
  std::optional<Clock::time_point> next;
  const auto consider = [&](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& [uuid, entry] : entries_) {
    if (Waiting(entry)) consider(entry.due);
    if (entry.asking && !entry.late) consider(entry.asked + kAnswerWait);
  }
  return next;
}

std::size_t GuestSchedule::DueSince(Clock::time_point since) const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
    return Waiting(entry.second) && entry.second.due <= since;
  }));
}

// With an interval of 1 minute, failures in a row wait 2, 4, 8 and then 10 minutes; with 15
// minutes the cap is 15 and the wait stays there. Stopping at the cap also keeps a long run of
// failures from overflowing the product.
GuestSchedule::Clock::duration GuestSchedule::Backoff(int failures) const {
  const Clock::duration cap = std::max<Clock::duration>(interval_, kMaxBackoff);
  Clock::duration wait = interval_;
  for (int i = 0; i < failures && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

}  // namespace corvane::metrics
