/*
 * Calls libvirt's C functions and turns their conventions into values: a null pointer or a
 * negative return becomes an Error made from the thread's last libvirt error, anything else the
 * result. Connections, domains and lists are handed out raw and belong to the caller, who gives
 * them back through the matching close, free or clear method. Text is returned as a std::string
 * copy, except the host name, which FreeHostname releases. The methods that release or deregister
 * return nothing, so a failure there goes unreported.
 */
#include "metrics/libvirt/libvirt_api.hpp"

#include <libvirt/virterror.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace corvane::metrics {
namespace {

// libvirt keeps the last error per thread, so this must run on the failing call's thread before any
// other libvirt call.
Error LastLibvirtError() {
  // Starts zeroed, so with no error recorded the result reads Code=0, Domain=0 and an empty
  // message.
  virError copy{};
  virCopyLastError(&copy);
  Error error = FormatLibvirtError(copy.code, copy.domain, copy.message);
  // Frees the strings that the copy owns, the message among them, so it must come after the
  // formatting.
  virResetError(&copy);
  return error;
}

// Takes the place of libvirt's default handler, which prints to stderr. The error is still
// recorded for the thread, so LastLibvirtError finds it.
void IgnoreLibvirtError(void* /*user_data*/, virErrorPtr /*error*/) {}

}  // namespace

// A null message is written as empty text, since a null C string cannot be formatted. Code 38,
// domain 7 and message "x" give virError(Code=38, Domain=7, Message='x').
Error FormatLibvirtError(int code, int domain, const char* message) {
  return Error(
      fmt::format("virError(Code={}, Domain={}, Message='{}')", code, domain, message == nullptr ? "" : message));
}

void SilenceLibvirtErrorPrinting() {
  virInitialize();
  // The handler is global to the process, not tied to one connection.
  virSetErrorFunc(nullptr, IgnoreLibvirtError);
}

// The typed-parameter functions use the per-thread error record without setting it up first. A failed
// initialisation needs no report here: every connection attempt repeats it and fails with the reason.
NativeLibvirtApi::NativeLibvirtApi() noexcept { virInitialize(); }

Result<virConnectPtr> NativeLibvirtApi::ConnectOpen(const char* uri) {
  virConnectPtr conn = virConnectOpen(uri);
  if (conn == nullptr) return LastLibvirtError();
  return conn;
}

// Drops one reference; the connection closes with its last one. A handle taken through ConnectRef
// therefore needs a ConnectClose of its own.
void NativeLibvirtApi::ConnectClose(virConnectPtr conn) { virConnectClose(conn); }

Result<StatsRecordList> NativeLibvirtApi::ConnectGetAllDomainStats(virConnectPtr conn, unsigned int stats,
                                                                   unsigned int flags) {
  virDomainStatsRecordPtr* records = nullptr;
  int count = virConnectGetAllDomainStats(conn, stats, &records, flags);
  if (count < 0) return LastLibvirtError();
  // The records hold their domains, and freeing the list releases them too. Whoever needs a domain
  // for longer must take a reference with DomainRef first, as JobQueries::Start does.
  return StatsRecordList{records, static_cast<std::size_t>(count)};
}

void NativeLibvirtApi::DomainStatsRecordListFree(virDomainStatsRecordPtr* records) {
  virDomainStatsRecordListFree(records);
}

Result<std::optional<std::uint64_t>> NativeLibvirtApi::TypedParamsGetULLong(virTypedParameterPtr params, int nparams,
                                                                            const char* name) {
  unsigned long long value = 0;
  int found = virTypedParamsGetULLong(params, nparams, name, &value);
  if (found < 0) return LastLibvirtError();
  // An absent field is no error: it gives an empty optional, while a field that is present with
  // value 0 gives an optional holding 0. A field of another type takes the error path above.
  if (found == 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(value);
}

Result<char*> NativeLibvirtApi::ConnectGetHostname(virConnectPtr conn) {
  char* hostname = virConnectGetHostname(conn);
  if (hostname == nullptr) return LastLibvirtError();
  return hostname;
}

// libvirt allocates the host name with malloc and leaves it to the caller.
void NativeLibvirtApi::FreeHostname(char* hostname) { std::free(hostname); }  // NOLINT(*-no-malloc)

Result<std::string> NativeLibvirtApi::DomainGetName(virDomainPtr dom) {
  // The name belongs to the domain handle: it is not freed here, and the copy stays valid after
  // the handle is released.
  const char* name = virDomainGetName(dom);
  if (name == nullptr) return LastLibvirtError();
  return std::string(name);
}

Result<LibvirtVersions> NativeLibvirtApi::ConnectGetVersions(virConnectPtr conn) {
  // The first call that fails ends the method, so a caller gets all three versions or an error.
  // Each is packed into one number: 8.2.1 is 8002001.
  LibvirtVersions versions;
  if (virGetVersion(&versions.library, nullptr, nullptr) < 0) return LastLibvirtError();
  if (virConnectGetLibVersion(conn, &versions.daemon) < 0) return LastLibvirtError();
  if (virConnectGetVersion(conn, &versions.hypervisor) < 0) return LastLibvirtError();
  return versions;
}

Result<int> NativeLibvirtApi::DomainGetCPUStats(virDomainPtr dom, std::span<virTypedParameter> params) {
  // Start CPU -1 with a count of 1 asks for the totals over all CPUs, not for figures per CPU. A
  // default-constructed, empty span makes libvirt return how many parameters there are, which
  // tells the caller what size to pass next.
  const int filled = virDomainGetCPUStats(dom, params.data(), static_cast<unsigned int>(params.size()), -1, 1, 0);
  if (filled < 0) return LastLibvirtError();
  return filled;
}

// Frees the strings inside the parameters but not the array, which stays the caller's;
// TypedParamsFree releases both.
void NativeLibvirtApi::TypedParamsClear(virTypedParameterPtr params, int nparams) {
  virTypedParamsClear(params, nparams);
}

Result<DomainList> NativeLibvirtApi::ConnectListAllDomains(virConnectPtr conn) {
  virDomainPtr* domains = nullptr;
  // Flags 0 sets no filter, so domains that are not running are listed too.
  const int count = virConnectListAllDomains(conn, &domains, 0);
  if (count < 0) return LastLibvirtError();
  return DomainList{domains, static_cast<std::size_t>(count)};
}

// libvirt allocates the list with malloc, one more entry than domains, a null.
void NativeLibvirtApi::DomainListFree(virDomainPtr* domains) {
  // The ending null stops the loop, so no count is needed. An empty list still has that entry, but
  // `domains` itself must not be null.
  for (virDomainPtr* dom = domains; *dom != nullptr; ++dom) virDomainFree(*dom);
  std::free(static_cast<void*>(domains));  // NOLINT(*-no-malloc)
}

Result<virDomainPtr> NativeLibvirtApi::DomainLookupByUUIDString(virConnectPtr conn, const char* uuid) {
  virDomainPtr dom = virDomainLookupByUUIDString(conn, uuid);
  if (dom == nullptr) return LastLibvirtError();
  return dom;
}

void NativeLibvirtApi::DomainFree(virDomainPtr dom) { virDomainFree(dom); }

Result<std::string> NativeLibvirtApi::DomainGetUUIDString(virDomainPtr dom) {
  // The buffer length counts the terminating null: 36 characters of text and one more.
  std::array<char, VIR_UUID_STRING_BUFLEN> uuid{};
  if (virDomainGetUUIDString(dom, uuid.data()) < 0) return LastLibvirtError();
  return std::string(uuid.data());
}

Result<std::string> NativeLibvirtApi::DomainGetXMLDesc(virDomainPtr dom) {
  char* xml = virDomainGetXMLDesc(dom, 0);
  if (xml == nullptr) return LastLibvirtError();
  std::string text(xml);
  std::free(xml);  // NOLINT(*-no-malloc): libvirt allocates the text with malloc
  return text;
}

void NativeLibvirtApi::EventRegisterImpl(const EventImpl& impl) {
  // Only the first implementation counts: libvirt warns about and ignores any later one, and the open
  // connections rely on the first.
  static std::once_flag once;
  // Callers that arrive during the first registration wait for it, so on return an implementation
  // is in place. libvirt needs it before a connection that is to deliver events is opened.
  std::call_once(once, [&] {
    virEventRegisterImpl(impl.add_handle, impl.update_handle, impl.remove_handle, impl.add_timeout, impl.update_timeout,
                         impl.remove_timeout);
  });
}

Result<int> NativeLibvirtApi::ConnectDomainEventRegisterAny(virConnectPtr conn, int event_id,
                                                            virConnectDomainEventGenericCallback callback, void* opaque,
                                                            virFreeCallback free_opaque) {
  // The null domain subscribes to the events of all domains on the connection. An id of 0 is
  // valid, so only a negative one is a failure; the caller keeps the id for deregistering.
  const int id = virConnectDomainEventRegisterAny(conn, nullptr, event_id, callback, opaque, free_opaque);
  if (id < 0) return LastLibvirtError();
  return id;
}

void NativeLibvirtApi::ConnectDomainEventDeregisterAny(virConnectPtr conn, int callback_id) {
  virConnectDomainEventDeregisterAny(conn, callback_id);
}

MaybeError NativeLibvirtApi::ConnectRegisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback,
                                                          void* opaque, virFreeCallback free_opaque) {
  // libvirt keeps one close callback per connection, so registering a second one fails until the
  // first is unregistered.
  if (virConnectRegisterCloseCallback(conn, callback, opaque, free_opaque) < 0) return LastLibvirtError();
  return std::nullopt;
}

void NativeLibvirtApi::ConnectUnregisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback) {
  // Must be given the same function that was registered, as there is no id to name it by.
  virConnectUnregisterCloseCallback(conn, callback);
}

Result<StoragePoolList> NativeLibvirtApi::ConnectListAllStoragePools(virConnectPtr conn) {
  virStoragePoolPtr* pools = nullptr;
  const int count = virConnectListAllStoragePools(conn, &pools, 0);
  if (count < 0) return LastLibvirtError();
  return StoragePoolList{pools, static_cast<std::size_t>(count)};
}

// libvirt allocates the list with malloc, one more entry than pools, a null.
void NativeLibvirtApi::StoragePoolListFree(virStoragePoolPtr* pools) {
  // Walks to the ending null as DomainListFree does, under the same condition that the list is not
  // null.
  for (virStoragePoolPtr* pool = pools; *pool != nullptr; ++pool) virStoragePoolFree(*pool);
  std::free(static_cast<void*>(pools));  // NOLINT(*-no-malloc)
}

Result<std::string> NativeLibvirtApi::StoragePoolGetName(virStoragePoolPtr pool) {
  const char* name = virStoragePoolGetName(pool);
  if (name == nullptr) return LastLibvirtError();
  return std::string(name);
}

Result<virStoragePoolInfo> NativeLibvirtApi::StoragePoolGetInfo(virStoragePoolPtr pool) {
  virStoragePoolInfo info{};
  if (virStoragePoolGetInfo(pool, &info) < 0) return LastLibvirtError();
  return info;
}

Result<virConnectPtr> NativeLibvirtApi::ConnectRef(virConnectPtr conn) {
  if (virConnectRef(conn) < 0) return LastLibvirtError();
  // The same pointer comes back, now with one more reference, which the caller owes a
  // ConnectClose. This lets a job query outlive the scrape that lent it the connection.
  return conn;
}

Result<virDomainPtr> NativeLibvirtApi::DomainRef(virDomainPtr dom) {
  if (virDomainRef(dom) < 0) return LastLibvirtError();
  // Likewise the same pointer with one more reference, given back through DomainFree.
  return dom;
}

Result<JobStatsList> NativeLibvirtApi::DomainGetJobStats(virDomainPtr dom) {
  JobStatsList list;
  // Flags 0 asks for the current job, not for a completed one. The call may block while QEMU does
  // not answer, so the job queries run it on threads of their own. On success the caller owns the
  // parameters and frees them with TypedParamsFree.
  if (virDomainGetJobStats(dom, &list.type, &list.params, &list.count, 0) < 0) return LastLibvirtError();
  return list;
}

void NativeLibvirtApi::TypedParamsFree(virTypedParameterPtr params, int nparams) {
  virTypedParamsFree(params, nparams);
}

Result<TypedParamList> NativeLibvirtApi::DomainGetGuestInfo(virDomainPtr dom, unsigned int types) {
  TypedParamList list;
  if (virDomainGetGuestInfo(dom, types, &list.params, &list.count, 0) < 0) return LastLibvirtError();
  return list;
}

Result<InterfaceList> NativeLibvirtApi::DomainInterfaceAddresses(virDomainPtr dom, unsigned int source) {
  virDomainInterfacePtr* interfaces = nullptr;
  const int count = virDomainInterfaceAddresses(dom, &interfaces, source, 0);
  if (count < 0) return LastLibvirtError();
  return InterfaceList{interfaces, static_cast<std::size_t>(count)};
}

// libvirt allocates the list with malloc, one entry per interface.
void NativeLibvirtApi::DomainInterfaceListFree(InterfaceList list) {
  // This list has no ending null, so the loop must go by the count; with 0 interfaces only the
  // array is freed.
  for (std::size_t i = 0; i < list.count; ++i) virDomainInterfaceFree(list.interfaces[i]);
  std::free(static_cast<void*>(list.interfaces));  // NOLINT(*-no-malloc)
}

}  // namespace corvane::metrics
