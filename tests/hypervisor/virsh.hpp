#pragma once
// What the real daemon says through its own command-line clients, to compare a scrape against.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/process.hpp"
#include "support/shell.hpp"

namespace corvane::testing {

inline std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

inline constexpr const char* kSystemUri = "qemu:///system";

inline std::string Virsh(const std::string& args) {
  return Output(std::string("virsh -q -c ") + kSystemUri + " " + args + " 2>&1");
}

inline bool DaemonAnswers() {
  return RunCommand(std::string("virsh -c ") + kSystemUri + " uri >/dev/null 2>&1").status == 0;
}

inline std::string VirshHostname() { return Trim(Virsh("hostname")); }

inline std::set<std::string> RunningDomains() {
  std::set<std::string> names;
  std::istringstream lines(Virsh("list --name"));
  for (std::string line; std::getline(lines, line);) {
    if (!Trim(line).empty()) names.insert(Trim(line));
  }
  return names;
}

// "cpu.system" of every running domain, from `virsh domstats --cpu-total`.
inline std::map<std::string, std::uint64_t> CpuSystemTimes() {
  std::map<std::string, std::uint64_t> times;
  std::istringstream lines(Virsh("domstats --cpu-total --raw"));
  std::string domain;
  for (std::string line; std::getline(lines, line);) {
    line = Trim(line);
    if (line.rfind("Domain: '", 0) == 0) {
      domain = line.substr(9, line.size() - 10);
    } else if (line.rfind("cpu.system=", 0) == 0) {
      times[domain] = std::stoull(line.substr(11));
    }
  }
  return times;
}

// A domain's total from `virsh cpu-stats --total` in nanoseconds, by name ("cpu_time", "user_time",
// "system_time"): virsh prints seconds with nine decimals, read here digit for digit.
inline std::map<std::string, std::uint64_t> CpuStatsTotal(const std::string& domain) {
  std::map<std::string, std::uint64_t> figures;
  std::istringstream lines(Virsh("cpu-stats --total " + domain));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    std::string seconds;
    if (!(words >> name >> seconds) || seconds.find('.') == std::string::npos) continue;
    seconds.erase(seconds.find('.'), 1);
    figures[name] = std::stoull(seconds);
  }
  return figures;
}

// Every field of `virsh domstats --raw` with the given options, by domain and field name.
using DomainFields = std::map<std::string, std::map<std::string, std::string>>;
inline DomainFields DomStats(const std::string& options) {
  DomainFields fields;
  std::istringstream lines(Virsh("domstats --raw " + options));
  std::string domain;
  for (std::string line; std::getline(lines, line);) {
    line = Trim(line);
    if (line.rfind("Domain: '", 0) == 0) {
      domain = line.substr(9, line.size() - 10);
    } else if (const auto equals = line.find('='); equals != std::string::npos && !domain.empty()) {
      fields[domain][line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return fields;
}

// The process ids of libvirtd's current clients, from `virt-admin`.
inline std::multiset<long> LibvirtdClientPids() {
  std::multiset<long> pids;
  std::istringstream rows(Output("virt-admin -q srv-clients-list libvirtd 2>&1"));
  for (std::string row; std::getline(rows, row);) {
    std::istringstream fields(row);
    std::string id;
    if (!(fields >> id) || id.find_first_not_of("0123456789") != std::string::npos) continue;
    // A client gone between the two calls has no information left; it holds nothing either.
    CommandOutput info = RunCommand("virt-admin -q client-info libvirtd " + id + " 2>/dev/null");
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("unix_process_id", 0) == 0) pids.insert(std::stol(line.substr(line.find(':') + 1)));
    }
  }
  return pids;
}

// A transient domain of the test's own, gone for good once destroyed, whatever ends the test. `edit`, a
// sed script, changes the sandbox's XML first.
class TransientDomain {
 public:
  explicit TransientDomain(std::string name, const std::string& edit = "") : name_(std::move(name)) {
    Output(std::string(CORVANE_SOURCE_DIR "/scripts/sandbox-hypervisor xml ") + name_ + " | sed -e '" + edit +
           "' | virsh -q -c " + kSystemUri + " create /dev/stdin >/dev/null");
  }
  TransientDomain(const TransientDomain&) = delete;
  TransientDomain& operator=(const TransientDomain&) = delete;
  ~TransientDomain() { Destroy(); }

  void Destroy() { RunCommand(std::string("virsh -q -c ") + kSystemUri + " destroy " + name_ + " >/dev/null 2>&1"); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A transient directory pool, running from creation on and gone once destroyed.
class TransientPool {
 public:
  TransientPool(std::string name, const std::string& target) : name_(std::move(name)) {
    Virsh("pool-create-as " + name_ + " dir --target " + target);
  }
  TransientPool(const TransientPool&) = delete;
  TransientPool& operator=(const TransientPool&) = delete;
  ~TransientPool() { Virsh("pool-destroy " + name_); }

 private:
  std::string name_;
};

// `virsh domjobinfo --rawstats`: the job's type ("Job type") and every field, by name.
inline std::map<std::string, std::string> JobInfo(const std::string& domain) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(Virsh("domjobinfo --rawstats " + domain));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos) fields[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  return fields;
}

// A memory-only dump of a domain into a named pipe that the test reads, so that the dump job lasts as long
// as the test wants and its figures stand still while the test does not read. libvirt cannot abort such a
// dump: it ends with the domain, which the test destroys after this guard has gone (declare it after the
// domain). The guard kills its virsh and closes the pipe.
class DumpIntoPipe {
 public:
  DumpIntoPipe(const std::string& domain, const std::string& fifo)
      // Held open for reading and writing, so that neither end's open waits for the other.
      : fd_(::mkfifo(fifo.c_str(), 0600) == 0 ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1),
        virsh_(
            "/usr/bin/virsh",
            {.args = {"-q", "-c", kSystemUri, "dump", "--memory-only", domain, fifo}, .env = {}, .working_dir = {}}) {}
  DumpIntoPipe(const DumpIntoPipe&) = delete;
  DumpIntoPipe& operator=(const DumpIntoPipe&) = delete;
  ~DumpIntoPipe() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool ready() const noexcept { return fd_ >= 0; }

  // Reads what the pipe holds now, up to `bytes`; how much it read.
  std::size_t Read(std::size_t bytes) {
    std::string buffer(bytes, '\0');
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  int fd_;
  Process virsh_;
};

}  // namespace corvane::testing
