/*
 * Turns one domain's job statistics into samples, and samples into exported families, both driven
 * by one table. A family is known by its position: 0 is the job's type, and n above 0 is row n - 1
 * of kJobFields. JobSamplesOf writes that number into the sample, and JobFamilyName and
 * JobFamilies::Emit resolve it again, so the constructor has to build the families in table order.
 * A sample owns its label texts and does not point into the parameters it was read from.
 */
#include "metrics/families/job_families.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "metrics/families/domain_stats.hpp"

namespace corvane::metrics {
namespace {

// One family fed by one field of the job statistics: the field's name, and the factor to base units.
struct JobField {
  // Compared with the parameter's name in full; empty for the job's type, which comes as an
  // argument and is not looked up.
  std::string_view field;
  std::string_view name;
  std::string_view help;
  // Multiplied with the raw value; a row that leaves it at 1 sends the figure as libvirt gives it.
  double scale = 1;
};

// For times that libvirt gives in milliseconds: 1500 becomes 1.5 seconds.
constexpr double kMilliseconds = 1e-3;

// Kept apart from kJobFields because it is sent even without a job; it takes position 0 and so
// shifts the table's rows by one.
constexpr JobField kTypeFamily{
    "", "libvirt_domain_job_type",
    "Type of the domain's current job, libvirt's virDomainJobType number (no unit); 0: none."};

// Every figure describes the current job and starts anew with the next one: gauges all.
constexpr std::array kJobFields{
    JobField{VIR_DOMAIN_JOB_OPERATION, "libvirt_domain_job_operation",
             "Operation of the domain's current job, libvirt's virDomainJobOperation number (no unit)."},
    JobField{VIR_DOMAIN_JOB_TIME_ELAPSED, "libvirt_domain_job_elapsed_seconds",
             "Time since the job started, in seconds.", kMilliseconds},
    JobField{VIR_DOMAIN_JOB_TIME_REMAINING, "libvirt_domain_job_remaining_seconds",
             "Time the job expects to take still, in seconds.", kMilliseconds},
    JobField{VIR_DOMAIN_JOB_DATA_TOTAL, "libvirt_domain_job_data_bytes", "Data the job moves in all, in bytes."},
    JobField{VIR_DOMAIN_JOB_DATA_PROCESSED, "libvirt_domain_job_data_processed_bytes",
             "Data the job has moved, in bytes."},
    JobField{VIR_DOMAIN_JOB_DATA_REMAINING, "libvirt_domain_job_data_remaining_bytes",
             "Data the job has still to move, in bytes."},
    JobField{VIR_DOMAIN_JOB_MEMORY_TOTAL, "libvirt_domain_job_memory_bytes", "Memory the job moves in all, in bytes."},
    JobField{VIR_DOMAIN_JOB_MEMORY_PROCESSED, "libvirt_domain_job_memory_processed_bytes",
             "Memory the job has moved, in bytes."},
    JobField{VIR_DOMAIN_JOB_MEMORY_REMAINING, "libvirt_domain_job_memory_remaining_bytes",
             "Memory the job has still to move, in bytes."},
    JobField{VIR_DOMAIN_JOB_DISK_TOTAL, "libvirt_domain_job_disk_bytes", "Disk data the job moves in all, in bytes."},
    JobField{VIR_DOMAIN_JOB_DISK_PROCESSED, "libvirt_domain_job_disk_processed_bytes",
             "Disk data the job has moved, in bytes."},
    JobField{VIR_DOMAIN_JOB_DISK_REMAINING, "libvirt_domain_job_disk_remaining_bytes",
             "Disk data the job has still to move, in bytes."},
    JobField{VIR_DOMAIN_JOB_MEMORY_BPS, "libvirt_domain_job_memory_bytes_per_second",
             "Rate at which the job moves memory, in bytes per second."},
    JobField{VIR_DOMAIN_JOB_MEMORY_DIRTY_RATE, "libvirt_domain_job_memory_dirty_pages_per_second",
             "Rate at which the domain dirties memory during the job, in pages per second."},
    JobField{VIR_DOMAIN_JOB_MEMORY_ITERATION, "libvirt_domain_job_memory_iteration",
             "Pass over the domain's memory that the migration is in, a count."},
    JobField{VIR_DOMAIN_JOB_DOWNTIME, "libvirt_domain_job_expected_downtime_seconds",
             "Time the domain is expected to stand still at the end of its migration, in seconds.", kMilliseconds},
    JobField{VIR_DOMAIN_JOB_MEMORY_POSTCOPY_REQS, "libvirt_domain_job_memory_postcopy_requests",
             "Pages the destination has asked for during post-copy migration, a count."},
};

// A linear search in which the first parameter of that name wins. The pointer returned points into
// `params` and is valid only as long as that array; null when no parameter has the name.
const virTypedParameter* FindParam(std::span<const virTypedParameter> params, std::string_view name) {
  const auto found = std::find_if(params.begin(), params.end(), [&](const virTypedParameter& param) {
    return std::string_view(param.field) == name;
  });
  return found == params.end() ? nullptr : &*found;
}

}  // namespace

std::string_view JobFamilyName(std::uint8_t family) {
  // Family 1 is row 0, family 17 the last row. A larger number makes at() throw std::out_of_range
  // instead of reading past the table.
  return family == 0 ? kTypeFamily.name : kJobFields.at(family - 1U).name;
}

std::vector<JobSample> JobSamplesOf(int type, std::span<const virTypedParameter> params, const std::string& host,
                                    const std::string& vm) {
  std::vector<JobSample> samples{{0, host, vm, static_cast<double>(type)}};
  // Without a job the parameters are not looked at, so figures they may still hold are not sent.
  if (type == VIR_DOMAIN_JOB_NONE) return samples;
  // Walks the table, not the parameters: samples come out in table order whatever order libvirt
  // used, and a parameter without a row is ignored.
  for (std::size_t i = 0; i < kJobFields.size(); ++i) {
    const virTypedParameter* param = FindParam(params, kJobFields[i].field);
    if (param == nullptr) continue;
    const auto number = TypedParamNumber(*param);
    if (!number) continue;
    // Position 0 is the type, hence i + 1: the elapsed time, row 1, becomes family 2, and a raw
    // 2500 is sent as 2.5. A figure of zero is sent too; only an absent or non-numeric one is left
    // out.
    samples.push_back({static_cast<std::uint8_t>(i + 1), host, vm, *number * kJobFields[i].scale});
  }
  return samples;
}

// The type first, then the rows in table order: Emit indexes this vector with the number
// JobSamplesOf gave.
JobFamilies::JobFamilies() {
  families_.emplace_back(std::string(kTypeFamily.name), std::string(kTypeFamily.help),
                         std::vector<std::string>{"host", "vm"});
  for (const JobField& field : kJobFields) {
    families_.emplace_back(std::string(field.name), std::string(field.help), std::vector<std::string>{"host", "vm"});
  }
}

void JobFamilies::Emit(expo::SampleSink& sink, const JobSample& sample) const {
  // The label values follow the order of the names given in the constructor, host before vm.
  families_.at(sample.family).collect(sink, {sample.host, sample.vm}, sample.value);
}

}  // namespace corvane::metrics
