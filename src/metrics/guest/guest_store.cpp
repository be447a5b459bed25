/*
 * Keeps one read-only record per domain behind a mutex. A write copies the record, changes the
 * copy and puts it in the slot, so a reader holding pointers from Known() goes on with the old
 * records, unchanged and without the lock.
 */
#include "metrics/guest/guest_store.hpp"

#include <utility>

namespace corvane::metrics {

void GuestStore::SetHost(std::string host) {
  const std::lock_guard lock(mu_);
  host_ = std::move(host);
}

void GuestStore::Answered(const std::string& uuid, const std::string& vm, GuestAnswer answer, double read_at) {
  const std::lock_guard lock(mu_);
  auto& slot = records_[uuid];
  GuestRecord record = slot ? *slot : GuestRecord{};
  record.vm = vm;
  record.agent_up = answer.complete;
  // A partial answer moves the time too, even though it leaves `agent_up` false.
  if (answer.info || answer.addresses) record.read_at = read_at;
  if (answer.info) record.info = std::move(*answer.info);
  if (answer.addresses) record.addresses = std::move(*answer.addresses);
  slot = std::make_shared<const GuestRecord>(std::move(record));
}

void GuestStore::AgentDown(const std::string& uuid, const std::string& vm) {
  const std::lock_guard lock(mu_);
  auto& slot = records_[uuid];
  GuestRecord record = slot ? *slot : GuestRecord{};
  // Nothing would change, so the record stays. An unset `agent_up` does not equal false, so a
  // domain never asked still gets marked down.
  if (slot && record.agent_up == false && record.vm == vm) return;
  record.vm = vm;
  record.agent_up = false;
  slot = std::make_shared<const GuestRecord>(std::move(record));
}

void GuestStore::Remove(const std::string& uuid) {
  const std::lock_guard lock(mu_);
  records_.erase(uuid);
}

void GuestStore::Retain(const std::set<std::string>& uuids) {
  const std::lock_guard lock(mu_);
  std::erase_if(records_, [&](const auto& entry) { return !uuids.contains(entry.first); });
}

KnownGuests GuestStore::Known() const {
  KnownGuests known;
  const std::lock_guard lock(mu_);
  known.host = host_;
  known.domains.reserve(records_.size());
  // Copies pointers, not records, which keeps the time under the lock short.
  for (const auto& [uuid, record] : records_) known.domains.push_back(record);
  return known;
}

}  // namespace corvane::metrics
