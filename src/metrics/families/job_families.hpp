#pragma once
// The families of the domains' jobs (migrations, saves, dumps), read from one virDomainGetJobStats call per
// domain: the job's type, then each figure the job has, by libvirt's parameter name, in base units.

#include <libvirt/libvirt.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expo/model.hpp"
#include "metrics/base/base_metrics.hpp"

namespace corvane::metrics {

// One sample of a job family: the family's position among the job families (libvirt_domain_job_type
// first), labels host and vm.
struct JobSample {
  std::uint8_t family = 0;
  std::string host;
  std::string vm;
  double value = 0;

  friend bool operator==(const JobSample&, const JobSample&) = default;
};

// The name of a job family, by its position.
std::string_view JobFamilyName(std::uint8_t family);

// The samples of one domain's job statistics: `type` (virDomainJobType) as libvirt_domain_job_type, then
// for a job one sample per field that `params` carries, found by libvirt's parameter name and converted
// to base units. A domain without a job (VIR_DOMAIN_JOB_NONE) gives the type only; a field that is absent
// or not a number gives no sample.
std::vector<JobSample> JobSamplesOf(int type, std::span<const virTypedParameter> params, const std::string& host,
                                    const std::string& vm);

// The libvirt_domain_job_* families, labels host and vm.
class JobFamilies {
 public:
  JobFamilies();

  void Emit(expo::SampleSink& sink, const JobSample& sample) const;

 private:
  std::vector<baseMetrics> families_;
};

}  // namespace corvane::metrics
