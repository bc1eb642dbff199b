// MD5 throughput: our MD5Update against OpenSSL's hand-written assembly, plus a file mode
// that the md5.sh script times against md5sum.
//
//   md5_bench [benchmark flags]      both kernels over 64 MiB, then the throughput ratio
//   md5_bench --file PATH            MD5File of PATH: digest, wall and CPU seconds
//   md5_bench --reads SIZE PATH      the MD5Stream loop with reads of SIZE bytes: the same
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/md5.h"
#include "platform/fs.h"

namespace {

constexpr size_t kBufferSize = size_t{64} << 20;

const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(kBufferSize);
    uint32_t x = 2463534242u;  // xorshift: cheap bytes that no stage can predict
    for (auto& byte : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<uint8_t>(x);
    }
    return b;
  }();
  return buffer;
}

void BM_Ours(benchmark::State& state) {
  const auto& buffer = Buffer();
  TMD5Digest digest;
  for (auto _ : state) {
    TMD5Context context;
    MD5Init(context);
    MD5Update(context, buffer.data(), buffer.size());
    MD5Final(digest, context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);

struct EvpCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void BM_OpenSSL(benchmark::State& state) {
  const auto& buffer = Buffer();
  std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (!EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) ||
        !EVP_DigestUpdate(ctx.get(), buffer.data(), buffer.size()) ||
        !EVP_DigestFinal_ex(ctx.get(), digest, &length)) {
      state.SkipWithError("OpenSSL MD5 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}
BENCHMARK(BM_OpenSSL)->Unit(benchmark::kMillisecond);

// Keeps the best throughput of every benchmark over its repetitions (the machine's other
// load only ever slows a run down) while printing as usual. Rates are per CPU second.
class BestReporter : public benchmark::ConsoleReporter {
 public:
  // Our own reporter does not hear --benchmark_color; colour only on a terminal.
  BestReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      // With --benchmark_report_aggregates_only only the aggregates arrive; take the median.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      double& best = best_[run.run_name.function_name];
      best = std::max(best, static_cast<double>(it->second));
    }
  }
  double Best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

// Wall-clock and CPU (user + system) seconds since construction. CPU time is what the
// machine's other load does not distort.
class Stopwatch {
 public:
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(CpuSeconds()) {}
  void Print(const TMD5Digest digest) const {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    std::printf("%s %.6f %.6f\n", MD5DigestToStr(digest).c_str(), wall, CpuSeconds() - cpu_);
  }

 private:
  static double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

int FileMode(const char* path) {
  TMD5Digest digest;
  const Stopwatch watch;
  MD5File(path, digest);
  watch.Print(digest);
  return 0;
}

// The MD5Stream loop with another read size, to weigh the read size on its own.
int ReadsMode(size_t size, const char* path) {
  std::vector<uint8_t> buffer(size);
  TMD5Digest digest;
  const Stopwatch watch;
  norv::platform::InputFile file(path);
  file.AdviseSequential();
  const int64_t total_size = file.Size();
  TMD5Context context;
  MD5Init(context);
  int64_t total = 0;
  for (;;) {
    const size_t n = file.Read(buffer.data(), buffer.size());
    if (n == 0) break;
    MD5Update(context, buffer.data(), n);
    total += static_cast<int64_t>(n);
    if (total == total_size) break;
  }
  MD5Final(digest, context);
  watch.Print(digest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::strcmp(argv[1], "--file") == 0) return FileMode(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--reads") == 0)
      return ReadsMode(std::strtoul(argv[2], nullptr, 10), argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "md5_bench: %s\n", e.what());
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double ours = reporter.Best("BM_Ours");
  const double openssl = reporter.Best("BM_OpenSSL");
  if (ours > 0 && openssl > 0) {
    std::printf("MD5Update ours: %.1f MB/s, OpenSSL: %.1f MB/s (best runs)\n", ours / 1e6,
                openssl / 1e6);
    std::printf("MD5Update throughput ratio (ours/OpenSSL): %.2f\n", ours / openssl);
  }
  return 0;
}
