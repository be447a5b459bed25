#include "support/domain_churn.hpp"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "support/shell.hpp"

namespace corvane::testing {
namespace {

constexpr const char* kUri = "qemu:///system";
constexpr const char* kTemplateName = "corvane-test-churn-template";

struct CloseConnection {
  void operator()(virConnectPtr conn) const { virConnectClose(conn); }
};
using ConnectionPtr = std::unique_ptr<virConnect, CloseConnection>;

struct FreeDomain {
  void operator()(virDomainPtr dom) const { virDomainFree(dom); }
};
using DomainPtr = std::unique_ptr<virDomain, FreeDomain>;

// libvirt would print every error of the churn to standard error; the tally has them.
void IgnoreError(void* /*user_data*/, virErrorPtr /*error*/) {}

ConnectionPtr Open() {
  virSetErrorFunc(nullptr, IgnoreError);
  return ConnectionPtr(virConnectOpen(kUri));
}

// libvirt keeps the last error per thread, so this has to run on the thread of the failed call and
// before its next libvirt call.
std::string Failed(const std::string& what) { return what + ": " + virGetLastErrorMessage(); }

// libvirt writes to its socket with write(2), so a call under way when libvirtd stops raises SIGPIPE,
// which would end the test process (corvane ignores it). Blocked on the churn's own threads, the write
// fails with EPIPE instead, and the cycle counts as failed.
void BlockBrokenPipe() {
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}

std::string SandboxXml() {
  return Output(std::string(CORVANE_SOURCE_DIR "/scripts/sandbox-hypervisor xml ") + kTemplateName);
}

std::string Named(const std::string& xml, const std::string& name) {
  const std::string placeholder = std::string("<name>") + kTemplateName + "</name>";
  std::string named = xml;
  // The XML must hold the name element in exactly this form: replace throws std::out_of_range when
  // find returns npos.
  named.replace(named.find(placeholder), placeholder.size(), "<name>" + name + "</name>");
  return named;
}

// The domain of one cycle, defined when the guard is made. Unless the cycle removed it, the guard
// destroys and undefines it when it goes, whatever ended the cycle.
class CycleDomain {
 public:
  CycleDomain(virConnectPtr conn, const std::string& xml) : dom_(virDomainDefineXML(conn, xml.c_str())) {}
  CycleDomain(const CycleDomain&) = delete;
  CycleDomain& operator=(const CycleDomain&) = delete;
  ~CycleDomain() {
    // A failed define leaves dom_ null, and then there is nothing to remove.
    if (!dom_ || removed_) return;
    virDomainDestroy(dom_.get());
    virDomainUndefine(dom_.get());
  }

  [[nodiscard]] virDomainPtr get() const noexcept { return dom_.get(); }
  void Removed() noexcept { removed_ = true; }

 private:
  DomainPtr dom_;
  bool removed_ = false;
};

// One domain defined, started, destroyed and undefined; empty, or the call that failed and why.
std::string Cycle(virConnectPtr conn, const std::string& xml, const std::string& name) {
  // On an early return the fault text is built before this guard's destructor runs, so it tells of
  // the call that failed and not of the clean-up calls.
  CycleDomain domain(conn, Named(xml, name));
  if (domain.get() == nullptr) return Failed("define " + name);
  if (virDomainCreate(domain.get()) < 0) return Failed("start " + name);
  if (virDomainDestroy(domain.get()) < 0) return Failed("destroy " + name);
  if (virDomainUndefine(domain.get()) < 0) return Failed("undefine " + name);
  domain.Removed();
  return "";
}

}  // namespace

DomainChurn::DomainChurn(const std::string& prefix, double rate, int in_flight) : xml_(SandboxXml()) {
  // With in_flight 4 and rate 2 the period is 2 s: four threads that each start a cycle every 2 s
  // make two cycles a second.
  const auto period =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(in_flight / rate));
  for (int i = 0; i < in_flight; ++i) {
    // The threads use the XML, the flag, the mutex and the tally at once; these members are
    // declared before threads_ and so exist by now. With prefix "churn-", worker 0 names its
    // domains "churn-0-0", "churn-0-1" and so on.
    threads_.emplace_back([this, worker = prefix + std::to_string(i) + "-", period] { Run(worker, period); });
  }
}

void DomainChurn::Stop() {
  // Set before the first join, so that all threads wind down together. The joinable check lets the
  // destructor call Stop again after an explicit one.
  stop_ = true;
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

DomainChurn::Tally DomainChurn::Read() const {
  const std::lock_guard lock(mu_);
  return tally_;
}

void DomainChurn::Record(std::string fault) {
  const std::lock_guard lock(mu_);
  if (fault.empty()) {
    ++tally_.cycles;
  } else {
    tally_.faults.push_back(std::move(fault));
  }
}

void DomainChurn::Run(const std::string& prefix, std::chrono::nanoseconds period) {
  BlockBrokenPipe();
  ConnectionPtr conn;
  auto next = std::chrono::steady_clock::now();
  for (int n = 0; !stop_; ++n) {
    // A restarted libvirtd leaves the connection dead: the next cycle opens a new one.
    if (!conn || virConnectIsAlive(conn.get()) != 1) conn = Open();
    Record(conn ? Cycle(conn.get(), xml_, prefix + std::to_string(n)) : Failed("connect to " + std::string(kUri)));
    next = std::max(next + period, std::chrono::steady_clock::now());
    while (!stop_ && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> DomainChurn::RemoveAll(const std::string& prefix) {
  const ConnectionPtr conn = Open();
  if (!conn) return {Failed("connect to " + std::string(kUri))};
  auto matching = [&] {
    std::vector<DomainPtr> found;
    virDomainPtr* domains = nullptr;
    const int count = virConnectListAllDomains(conn.get(), &domains, 0);
    for (int i = 0; i < count; ++i) {
      // The caller owns each listed domain, so each is wrapped before the name is tested; those
      // that do not match are freed as well.
      DomainPtr dom(domains[i]);
      if (std::string(virDomainGetName(dom.get())).starts_with(prefix)) found.push_back(std::move(dom));
    }
    std::free(domains);  // NOLINT(*-no-malloc): libvirt allocates the list with malloc
    return found;
  };
  for (const DomainPtr& dom : matching()) {
    if (virDomainIsActive(dom.get()) == 1) virDomainDestroy(dom.get());
    // A transient domain vanishes when destroyed; only a persistent one still has a definition to
    // remove.
    if (virDomainIsPersistent(dom.get()) == 1) virDomainUndefine(dom.get());
  }
  std::vector<std::string> left;
  // Lists the domains afresh, so the result rests on what libvirt still knows and not on the
  // return values above.
  for (const DomainPtr& dom : matching()) left.emplace_back(virDomainGetName(dom.get()));
  return left;
}

}  // namespace corvane::testing
