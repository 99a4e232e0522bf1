// sigv4_bench.cc: the cost of signing one request (a JSON 1.1 call with a
// small body, and a Query call with a 4 KiB form body).
#include <benchmark/benchmark.h>

#include "aws/sigv4.h"

namespace {

void signOnce(benchmark::State& state, std::string body, std::string content_type) {
  aws::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "token", {}, ""};
  aws::SignInput in;
  in.method = "POST";
  in.path = "/";
  in.headers = {{"Content-Type", content_type},
                {"Host", "ssm.eu-west-1.amazonaws.com"},
                {"X-Amz-Date", "20240301T101112Z"},
                {"X-Amz-Security-Token", "token"}};
  in.payload = body;
  in.region = "eu-west-1";
  in.service = "ssm";
  in.time = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(aws::Sign(in, creds));
}

void BM_SignJson(benchmark::State& state) {
  signOnce(state, R"({"Path":"/p1/","WithDecryption":true,"Recursive":false})",
           "application/x-amz-json-1.1");
}
BENCHMARK(BM_SignJson);

void BM_SignQuery4K(benchmark::State& state) {
  signOnce(state, "Action=GetMetricData&Version=2010-08-01&" + std::string(4096, 'x'),
           "application/x-www-form-urlencoded; charset=utf-8");
}
BENCHMARK(BM_SignQuery4K);

}  // namespace

BENCHMARK_MAIN();
