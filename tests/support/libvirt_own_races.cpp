// Linked into every executable of a ThreadSanitizer build, corvane's own too. libvirt is built without
// ThreadSanitizer, so its code shows only as the caller of an intercepted call (a mutex, a copy), and a
// static function of it without a name. A race whose every access is such a call of libvirt's own code is
// libvirt's: the one seen is an object's last reference dropped on the event loop's thread just after
// another thread's last lock of it, the two ordered by libvirt's reference count, whose atomics
// ThreadSanitizer cannot see. No suppression can name that frame, and one on the intercepted call alone
// (pthread_mutex_destroy) would hide the same race on a mutex that corvane's code destroys. This filter
// leaves out exactly those reports: a race with any access made by corvane's code, or by a callback of
// corvane's that libvirt called, is reported as before.

#include <link.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

// ThreadSanitizer's interface for reading a report (its debugging API) and the hook it calls with each one,
// a weak function of its runtime that an executable may define.
extern "C" int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count,
                                      int* mop_count, int* loc_count, int* mutex_count, int* thread_count,
                                      int* unique_tid_count, void** sleep_trace, std::uintptr_t trace_size);
extern "C" int __tsan_get_report_mop(void* report, std::uintptr_t idx, int* tid, void** addr, int* size, int* write,
                                     int* atomic, void** trace, std::uintptr_t trace_size);

namespace __tsan {
struct ReportDesc;
bool OnReport(const ReportDesc* report, bool suppressed);
}  // namespace __tsan

namespace {

// Where a shared object's segments lie in memory.
struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  [[nodiscard]] bool Holds(const void* pc) const {
    const auto address = reinterpret_cast<std::uintptr_t>(pc);
    return begin <= address && address < end;
  }
};

// Both libraries are loaded with the executable, so their ranges are known before main and stay fixed;
// the hook then reads only these, with no lock of the loader's taken while ThreadSanitizer reports. The
// runtime is found by its name, never by the address of one of its functions: a runtime linked into the
// executable (clang's) would give the range of corvane's own code, and a callback of corvane's that libvirt
// called would then pass for libvirt's own call. Without the shared runtime nothing is left out.
struct Libraries {
  Range runtime;  // ThreadSanitizer's, where every intercepted call's own frame lies
  Range libvirt;
};

Range RangeOf(const dl_phdr_info& info) {
  Range range{UINTPTR_MAX, 0};
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    range.begin = std::min<std::uintptr_t>(range.begin, info.dlpi_addr + segment.p_vaddr);
    range.end = std::max<std::uintptr_t>(range.end, info.dlpi_addr + segment.p_vaddr + segment.p_memsz);
  }
  return range.begin < range.end ? range : Range{};
}

bool NamedAs(const char* path, std::string_view file) {
  const std::string_view name = path != nullptr ? path : "";
  const auto slash = name.rfind('/');
  return name.substr(slash == std::string_view::npos ? 0 : slash + 1) == file;
}

Libraries Find() {
  Libraries found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& libraries = *static_cast<Libraries*>(data);
        if (NamedAs(info->dlpi_name, "libtsan.so.2")) libraries.runtime = RangeOf(*info);
        if (NamedAs(info->dlpi_name, "libvirt.so.0")) libraries.libvirt = RangeOf(*info);
        return 0;
      },
      &found);
  return found;
}

const Libraries kLibraries = Find();

// Made by libvirt's own code: an intercepted call's frame, and libvirt's right under it.
bool MadeByLibvirt(void* report, std::uintptr_t access) {
  std::array<void*, 2> trace{};
  int tid = 0, size = 0, write = 0, atomic = 0;
  void* address = nullptr;
  if (__tsan_get_report_mop(report, access, &tid, &address, &size, &write, &atomic, trace.data(), trace.size()) == 0) {
    return false;
  }
  return kLibraries.runtime.Holds(trace[0]) && kLibraries.libvirt.Holds(trace[1]);
}

bool LibvirtsOwnRace(void* report) {
  const char* description = nullptr;
  int count = 0, stacks = 0, accesses = 0, locations = 0, mutexes = 0, threads = 0, tids = 0;
  void* sleep = nullptr;
  if (__tsan_get_report_data(report, &description, &count, &stacks, &accesses, &locations, &mutexes, &threads, &tids,
                             &sleep, 1) == 0 ||
      description == nullptr || std::strcmp(description, "data-race") != 0 || accesses == 0) {
    return false;
  }
  for (int access = 0; access < accesses; ++access) {
    if (!MadeByLibvirt(report, static_cast<std::uintptr_t>(access))) return false;
  }
  return true;
}

}  // namespace

bool __tsan::OnReport(const ReportDesc* report, bool suppressed) {
  return suppressed || LibvirtsOwnRace(const_cast<ReportDesc*>(report));
}
