// trust_bench.cc: what the system's root store costs a process, built the
// way RootStore does (every distinct root kept as DER, parsed when a
// verification asks for its name) next to an OpenSSL store that parses every
// certificate of the same sources up front: heap held after building (and
// after one name was asked for), and the time to build.
//
// The heap figures are printed first, with their ratio to the peer and the
// goal (at most half the peer's heap); the timings follow.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "xnet/base/ossl.h"
#include "xnet/base/pem.h"
#include "xnet/trust.h"

namespace {

constexpr const char* kFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDir = "/etc/ssl/certs";
constexpr double kHeapGoal = 0.5;

// The peer: every certificate of the default file and of every file of the
// default directory parsed into one store, as the store was built before.
xnet::base::X509StorePtr eagerStore() {
  xnet::base::X509StorePtr store{X509_STORE_new()};
  (void)xnet::base::AddPEMFile(store.get(), kFile);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kDir, ec)) {
    (void)xnet::base::AddPEMFile(store.get(), e.path().string());
  }
  return store;
}

std::shared_ptr<xnet::RootStore> indexedStore() { return xnet::RootStore::FromLocations(kFile, kDir); }

// Asks the store for one root by name, as a verification does: the name of
// the file's first certificate.
void askForOneRoot(X509_STORE* store) {
  xnet::base::X509Ptr first;
  (void)xnet::base::ForEachPEMFileCertificateBlock(kFile, [&](std::string_view der) {
    first = xnet::base::ParseCertificate(der);
    return false;  // the first is enough
  });
  if (!first) return;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, nullptr, nullptr);
  X509_OBJECT* obj = X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, X509_get_subject_name(first.get()));
  X509_OBJECT_free(obj);
  X509_STORE_CTX_free(ctx);
}

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_EagerStore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(eagerStore());
}
BENCHMARK(BM_EagerStore)->Unit(benchmark::kMillisecond);

void BM_IndexedStore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(indexedStore());
}
BENCHMARK(BM_IndexedStore)->Unit(benchmark::kMillisecond);

void printHeap() {
  size_t base = heapInUse();
  size_t eager_bytes = 0;
  {
    auto store = eagerStore();
    eager_bytes = heapInUse() - base;
  }
  base = heapInUse();
  size_t indexed_bytes = 0;
  size_t asked_bytes = 0;
  int count = 0;
  {
    auto rs = indexedStore();
    indexed_bytes = heapInUse() - base;
    askForOneRoot(rs->store());
    asked_bytes = heapInUse() - base;
    count = rs->count();
  }
  std::printf("system roots: %d distinct\n", count);
  std::printf("heap held, eager store (peer):       %8.1f KiB\n", eager_bytes / 1024.0);
  std::printf("heap held, indexed store:            %8.1f KiB  ratio %.2fx  (goal: <= %.2fx)\n",
              indexed_bytes / 1024.0, double(indexed_bytes) / double(eager_bytes), kHeapGoal);
  std::printf("heap held, indexed, one root asked:  %8.1f KiB  ratio %.2fx  (goal: <= %.2fx)\n",
              asked_bytes / 1024.0, double(asked_bytes) / double(eager_bytes), kHeapGoal);
}

}  // namespace

int main(int argc, char** argv) {
  printHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
