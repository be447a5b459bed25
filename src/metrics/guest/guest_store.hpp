#pragma once
// What the guest agents said, per domain UUID: what a scrape sends. Written by the guest reader, read by
// the guest collector; a scrape never waits for an agent.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metrics/guest/guest_figures.hpp"

namespace corvane::metrics {

// What is known of one domain's guest.
struct GuestRecord {
  std::string vm;
  // Whether the last ask of the agent was answered; none until the agent was asked or is known to be away.
  std::optional<bool> agent_up;
  // When the guest last answered, in seconds since the Unix epoch; none until it did.
  std::optional<double> read_at;
  GuestInfo info;
  GuestAddresses addresses;

  friend bool operator==(const GuestRecord&, const GuestRecord&) = default;
};

// The parts of one ask that the agent answered; a part not asked or not answered is none.
struct GuestAnswer {
  std::optional<GuestInfo> info;
  std::optional<GuestAddresses> addresses;
  bool complete = false;  // every call asked was answered
};

// What the store knows now: the host name of the event connection and one record per domain.
struct KnownGuests {
  std::string host;
  std::vector<std::shared_ptr<const GuestRecord>> domains;
};

// Safe for concurrent use.
class GuestStore {
 public:
  void SetHost(std::string host);
  // An ask of the domain `uuid` ended at `read_at` (Unix seconds): each part answered replaces what was
  // known of it, the others stay, and the agent is up when every call was answered.
  void Answered(const std::string& uuid, const std::string& vm, GuestAnswer answer, double read_at);
  // The domain's agent is away: agent_up 0, and what it said before stays.
  void AgentDown(const std::string& uuid, const std::string& vm);
  void Remove(const std::string& uuid);
  // Keeps only the domains in `uuids`.
  void Retain(const std::set<std::string>& uuids);
  [[nodiscard]] KnownGuests Known() const;

 private:
  mutable std::mutex mu_;
  std::string host_;
  std::map<std::string, std::shared_ptr<const GuestRecord>> records_;
};

}  // namespace corvane::metrics
