#pragma once
// Rounds of libvirt work that overlapping scrapes share. A scrape that would ask libvirt what a round
// under way already asks joins that round and waits for its result instead of starting one of its own.
// A round leaves the table before its result is published, so a scrape that comes after it starts a new
// round: results are shared while in flight, never kept.
//
// The table's state is held by shared ownership: the duty to finish a round may travel to a worker that
// outlives the table.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "metrics/scrape/scrape_plan.hpp"
#include "metrics/scrape/scrape_samples.hpp"

namespace corvane::metrics {

// What a round asks libvirt.
struct RoundKey {
  std::string uri;
  ScrapePlan plan;

  friend bool operator==(const RoundKey&, const RoundKey&) = default;
};

// The result of a round, the same for every scrape that joined it; null when the round never ran.
using RoundResult = std::shared_ptr<const ScrapedSamples>;

namespace detail {
struct RoundTableState;
}  // namespace detail

// The duty to finish one round, held by whoever runs it. Finishing takes the round out of the table and
// then wakes its scrapes. A duty dropped unfinished (its round could not start) finishes the round with
// a null result, so that no scrape waits for it forever.
class RoundDuty {
 public:
  RoundDuty(std::shared_ptr<detail::RoundTableState> table, std::uint64_t id, std::promise<RoundResult> result);
  RoundDuty(RoundDuty&&) noexcept = default;
  RoundDuty& operator=(RoundDuty&&) = delete;
  RoundDuty(const RoundDuty&) = delete;
  RoundDuty& operator=(const RoundDuty&) = delete;
  ~RoundDuty();

  // Named as std::promise's, so that a worker delivers to either. Samples whose job queries still run are
  // told how many scrapes wait for them.
  void set_value(ScrapedSamples samples);
  void set_exception(std::exception_ptr failure);

 private:
  // Takes the round out of the table; the scrapes of the round that still wait for it.
  std::size_t Leave();

  std::shared_ptr<detail::RoundTableState> table_;
  std::uint64_t id_;
  std::promise<RoundResult> result_;
  bool done_ = false;
};

// A scrape's place in a round: the result to wait for and, for the scrape that started the round, the
// duty to run it.
struct RoundTicket {
  std::shared_future<RoundResult> result;
  std::optional<RoundDuty> duty;
  std::uint64_t round = 0;
};

// The rounds in flight, one per key. Safe for concurrent use.
class RoundTable {
 public:
  RoundTable();

  // Joins the round in flight for `key`, or starts one whose duty the ticket carries.
  [[nodiscard]] RoundTicket Join(const RoundKey& key) const;

  // Says that the scrape of `ticket` stopped waiting for its round before the round finished.
  void GiveUp(const RoundTicket& ticket) const;

  // Scrapes that joined the rounds in flight, their starters included.
  [[nodiscard]] std::size_t Joined() const;

 private:
  std::shared_ptr<detail::RoundTableState> state_;
};

}  // namespace corvane::metrics
