#pragma once
// Small builders for the expo tests: descriptors and samples that must be valid (they throw otherwise,
// which fails the test), and a collector that sends a prepared list of samples.

#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/expo/model.hpp"

namespace corvane::expo::testing {

inline std::shared_ptr<const Desc> MustDesc(std::string name, std::string help, std::vector<std::string> labels = {}) {
  auto desc = NewDesc(std::move(name), std::move(help), std::move(labels));
  if (!desc) throw std::runtime_error(desc.error().message());
  return std::move(desc).value();
}

inline Sample MustSample(const std::shared_ptr<const Desc>& desc, double value,
                         std::vector<std::string> label_values = {}, Kind kind = Kind::kGauge) {
  auto sample = NewConstSample(desc, kind, value, std::move(label_values));
  if (!sample) throw std::runtime_error(sample.error().message());
  return std::move(sample).value();
}

class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<Sample> samples) : samples_(std::move(samples)) {}
  void Describe(DescSink& /*sink*/) const override {}
  void Collect(SampleSink& sink) const override {
    for (const auto& sample : samples_) sink.Send(sample);
  }

 private:
  std::vector<Sample> samples_;
};

inline std::shared_ptr<const Collector> Fixed(std::vector<Sample> samples) {
  return std::make_shared<FixedCollector>(std::move(samples));
}

// The two families of the exporter: the status and a CPU family with two domains on one host.
inline std::vector<Sample> ExporterSamples() {
  const auto cpu = MustDesc("libvirtd_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"host", "vm"});
  const auto status = MustDesc("exporter_status", "exporter status");
  return {MustSample(cpu, 250000000, {"node1", "web"}), MustSample(cpu, 1500000000, {"node1", "db"}),
          MustSample(status, 1)};
}

// Decompresses one gzip member; throws when the input is anything else or has bytes after the member.
inline std::string Gunzip(const std::string& compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");  // gzip framing only
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int code = Z_OK;
  while (code == Z_OK) {
    out.resize(out.size() + 65536);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
    stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
    code = inflate(&stream, Z_NO_FLUSH);
  }
  out.resize(stream.total_out);
  const bool complete = code == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) throw std::runtime_error("not exactly one complete gzip member");
  return out;
}

}  // namespace corvane::expo::testing
