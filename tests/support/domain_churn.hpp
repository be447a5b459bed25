#pragma once
// Domains that come and go as on a busy compute node: sandbox domains defined, started, destroyed and
// undefined over and over, on threads of their own, each with its own libvirt connection (opened again
// when libvirtd was restarted), until stopped.
// Every domain is named `<prefix><worker>-<n>` and removed whatever ends its cycle.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class DomainChurn {
 public:
  struct Tally {
    std::size_t cycles = 0;           // domains defined, started, destroyed and undefined
    std::vector<std::string> faults;  // libvirt calls of a cycle that failed, and why
  };

  // About `rate` cycles a second, spread over `in_flight` threads: each starts a cycle every
  // `in_flight / rate` seconds, or at once when its last one took longer.
  DomainChurn(const std::string& prefix, double rate, int in_flight);
  DomainChurn(const DomainChurn&) = delete;
  DomainChurn& operator=(const DomainChurn&) = delete;
  ~DomainChurn() { Stop(); }

  // Ends the cycles under way and waits for their domains to be removed.
  void Stop();
  [[nodiscard]] Tally Read() const;

  // Destroys and undefines every domain whose name starts with `prefix`, such as those of a run that
  // was killed; returns the names of those that could not be removed.
  static std::vector<std::string> RemoveAll(const std::string& prefix);

 private:
  void Run(const std::string& prefix, std::chrono::nanoseconds period);
  // A cycle's outcome: counted when it went through, its fault kept otherwise.
  void Record(std::string fault);

  const std::string xml_;  // a sandbox domain's XML; the name is put in for each domain
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Tally tally_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::testing
