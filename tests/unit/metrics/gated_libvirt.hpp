#pragma once
// A hypervisor whose statistics call waits until the test opens a gate, as a call into a daemon that was
// stopped mid-scrape does. Safe for scrapes on several threads at once: each connection is an object of
// its own that counts what was obtained through it, so a test can check that a scrape given up on still
// releases everything, with the connection closed last. Typed parameters are read by the real library.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failing_libvirt.hpp"
#include "fake_libvirt.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::testing {

class GatedLibvirt final : public FailingLibvirt {
 public:
  // Lets every waiting and later statistics call through.
  void OpenGate() {
    Change([&] { gate_open_ = true; });
  }
  // Makes statistics calls that pass the gate throw, as a scrape that runs out of memory does.
  void ThrowAfterGate() {
    Change([&] { throw_after_gate_ = true; });
  }

  // Waits until `count` statistics calls are held at the gate.
  bool WaitUntilHeld(int count) {
    return Await([&] { return held_ == count; });
  }
  // Waits until every connection is closed and everything obtained is released.
  bool WaitUntilAllReleased() {
    return Await([&] { return open_connections_ == 0 && live_objects_ == 0; });
  }

  [[nodiscard]] int Opens() const {
    const std::lock_guard lock(mu_);
    return opens_;
  }
  [[nodiscard]] int OpenConnections() const {
    const std::lock_guard lock(mu_);
    return open_connections_;
  }
  [[nodiscard]] std::vector<std::thread::id> OpeningThreads() const {
    const std::lock_guard lock(mu_);
    return openers_;
  }

  Result<virConnectPtr> ConnectOpen(const char* /*uri*/) override {
    auto connection = std::make_unique<Connection>();
    auto* handle = reinterpret_cast<virConnectPtr>(connection.get());
    Change([&] {
      ++opens_;
      ++open_connections_;
      openers_.push_back(std::this_thread::get_id());
      connections_.emplace(handle, std::move(connection));
    });
    return handle;
  }

  void ConnectClose(virConnectPtr conn) override {
    Change([&] {
      EXPECT_EQ(At(conn).live_objects, 0) << "a connection was closed before what it handed out";
      connections_.erase(conn);
      --open_connections_;
    });
  }

  Result<metrics::StatsRecordList> ConnectGetAllDomainStats(virConnectPtr conn, unsigned int /*stats*/,
                                                            unsigned int /*flags*/) override {
    std::unique_lock lock(mu_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return gate_open_; });
    --held_;
    if (throw_after_gate_) throw std::runtime_error("out of memory");
    auto batch = std::make_unique<Batch>();
    batch->conn = conn;
    batch->params = CpuParams(7);
    batch->record = {reinterpret_cast<virDomainPtr>(this), batch->params.data(),
                     static_cast<int>(batch->params.size())};
    batch->list[0] = &batch->record;
    virDomainStatsRecordPtr* list = batch->list;
    batches_.emplace(list, std::move(batch));
    Obtained(conn, +1);
    return metrics::StatsRecordList{list, 1};
  }

  void DomainStatsRecordListFree(virDomainStatsRecordPtr* records) override {
    Change([&] {
      Obtained(batches_.at(records)->conn, -1);
      batches_.erase(records);
    });
  }

  Result<std::optional<std::uint64_t>> TypedParamsGetULLong(virTypedParameterPtr params, int nparams,
                                                            const char* name) override {
    return library_.TypedParamsGetULLong(params, nparams, name);
  }

  Result<char*> ConnectGetHostname(virConnectPtr conn) override {
    char* hostname = strdup("node1");
    Change([&] {
      Obtained(conn, +1);
      hostnames_.emplace(hostname, conn);
    });
    return hostname;
  }

  void FreeHostname(char* hostname) override {
    Change([&] {
      Obtained(hostnames_.at(hostname), -1);
      hostnames_.erase(hostname);
    });
    std::free(hostname);  // NOLINT(*-no-malloc): strdup above
  }

  Result<std::string> DomainGetName(virDomainPtr /*dom*/) override { return std::string("web"); }

  Result<int> DomainGetCPUStats(virDomainPtr /*dom*/, std::span<virTypedParameter> params) override {
    const auto figures = CgroupParams(7);
    const std::size_t count = std::min(params.size(), figures.size());
    std::copy_n(figures.begin(), count, params.begin());
    return static_cast<int>(count);
  }

  void TypedParamsClear(virTypedParameterPtr /*params*/, int /*nparams*/) override {}

 private:
  struct Connection {
    int live_objects = 0;
  };
  struct Batch {
    virConnectPtr conn = nullptr;
    std::vector<virTypedParameter> params;
    virDomainStatsRecord record{};
    virDomainStatsRecordPtr list[2] = {nullptr, nullptr};
  };

  template <typename F>
  void Change(F change) {
    const std::lock_guard lock(mu_);
    change();
    changed_.notify_all();
  }
  template <typename Predicate>
  bool Await(Predicate done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), done);
  }

  Connection& At(virConnectPtr conn) { return *connections_.at(conn); }
  // Called with the mutex held.
  void Obtained(virConnectPtr conn, int delta) {
    At(conn).live_objects += delta;
    live_objects_ += delta;
  }

  metrics::NativeLibvirtApi library_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool gate_open_ = false;
  bool throw_after_gate_ = false;
  int held_ = 0;
  int opens_ = 0;
  int open_connections_ = 0;
  int live_objects_ = 0;
  std::vector<std::thread::id> openers_;
  std::map<virConnectPtr, std::unique_ptr<Connection>> connections_;
  std::map<virDomainStatsRecordPtr*, std::unique_ptr<Batch>> batches_;
  std::map<char*, virConnectPtr> hostnames_;
};

}  // namespace corvane::testing
