/*
 * Tracks the rounds in flight so that scrapes with equal keys wait for one result. `Join` either
 * counts a scrape into an existing round or adds a new one and hands out its `RoundDuty`. One
 * mutex guards the rounds and their counts; a duty takes its round out under that lock, then
 * fulfils the promise after releasing it.
 */
#include "metrics/scrape/shared_rounds.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::metrics {
namespace detail {

struct RoundTableState {
  struct Round {
    RoundKey key;
    // Tells apart successive rounds with the same key, so a late `GiveUp` cannot touch a newer
    // round.
    std::uint64_t id = 0;
    std::shared_future<RoundResult> result;
    std::size_t joined = 0;
    std::size_t waiting = 0;  // joined, less those that gave up on it
  };

  std::mutex mu;
  std::vector<Round> rounds;  // a handful of keys at most: one per distinct request
  std::uint64_t next_id = 0;
};

}  // namespace detail

RoundDuty::RoundDuty(std::shared_ptr<detail::RoundTableState> table, std::uint64_t id, std::promise<RoundResult> result)
    : table_(std::move(table)), id_(id), result_(std::move(result)) {}

RoundDuty::~RoundDuty() {
  // `table_` is null in a duty that was moved from, so only the last holder finishes the round.
  if (!table_ || done_) return;
  Leave();
  result_.set_value(nullptr);
}

std::size_t RoundDuty::Leave() {
  // Set first, so that the destructor does not finish the round a second time.
  done_ = true;
  const std::lock_guard lock(table_->mu);
  std::size_t waiting = 0;
  std::erase_if(table_->rounds, [&](const auto& round) {
    if (round.id != id_) return false;
    waiting = round.waiting;
    return true;
  });
  return waiting;
}

void RoundDuty::set_value(ScrapedSamples samples) {
  // Made before the round leaves the table: without memory for it, the duty goes unfinished and its
  // destructor finishes the round with a null result.
  auto result = std::make_shared<ScrapedSamples>(std::move(samples));
  // The count must reach the job queries before the result is published, since a woken scrape may
  // turn to them at once.
  const std::size_t waiting = Leave();
  if (result->jobs) result->jobs->ExpectWaiters(waiting);
  result_.set_value(std::move(result));
}

void RoundDuty::set_exception(std::exception_ptr failure) {
  Leave();
  result_.set_exception(std::move(failure));
}

RoundTable::RoundTable() : state_(std::make_shared<detail::RoundTableState>()) {}

RoundTicket RoundTable::Join(const RoundKey& key) const {
  const std::lock_guard lock(state_->mu);
  for (auto& round : state_->rounds) {
    if (round.key == key) {
      ++round.joined;
      ++round.waiting;
      return {round.result, std::nullopt, round.id};
    }
  }
  std::promise<RoundResult> promise;
  std::shared_future<RoundResult> result = promise.get_future().share();
  const std::uint64_t id = state_->next_id++;
  // The starter counts itself. If two more scrapes join and one gives up, `joined` is 3 and
  // `waiting` is 2.
  state_->rounds.push_back({key, id, result, 1, 1});
  return {result, RoundDuty(state_, id, std::move(promise)), id};
}

void RoundTable::GiveUp(const RoundTicket& ticket) const {
  const std::lock_guard lock(state_->mu);
  for (auto& round : state_->rounds) {
    // Matches nothing once the round has left the table. `joined` stays as it is.
    if (round.id == ticket.round) --round.waiting;
  }
}

std::size_t RoundTable::Joined() const {
  const std::lock_guard lock(state_->mu);
  std::size_t joined = 0;
  for (const auto& round : state_->rounds) joined += round.joined;
  return joined;
}

}  // namespace corvane::metrics
