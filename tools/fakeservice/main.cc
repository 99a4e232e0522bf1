// main.cc: fakeservice, the scripted HTTPS stand-in for the monitoring
// service as a program, for end-to-end runs of the agent on loopback.
//
//   fakeservice --routes routes.json --log requests.jsonl --ca-out ca.pem [--plain]
//   fakeservice: listening on https://127.0.0.1:PORT/api
//
// routes.json:
//   {"routes": [{"method": "GET", "path": "/api/v2/hosts", "status": 200,
//                "body": [{"id": 1}], "headers": {"X-A": "b"}}, ...],
//    "default": {"status": 200, "body": {}}}
// A body given as a JSON string is sent as that text; any other JSON value
// is sent as its JSON text. Routes match the method and the path exactly.
// A route with "times": N answers only the first N requests it matches (an
// outage of the service's first minutes); later ones fall through to the
// other routes and the default.
//
// Every request is appended to the log as one JSON line, as it arrives:
//   {"seq":1,"time":1700000000.25,"method":"POST","path":"/api/v2/events",
//    "query":"","headers":{"Content-Type":"application/json"},
//    "body":<the body as JSON when it parses, else as a text>}
// Authorization headers are logged as "<redacted>".
// The process runs until it gets SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/exit.h"
#include "core/json.h"
#include "testlib/fakeservice/fake_service.h"

namespace fs = testlib::fakeservice;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fakeservice [--routes FILE] [--log FILE] [--ca-out FILE] [--plain]\n");
  return 2;
}

core::Result<fs::Answer> answerOf(const core::Json& r) {
  if (!r.is_object()) return core::Error("a route must be a JSON object");
  fs::Answer a;
  a.status = r.value("status", 200);
  if (a.status < 100 || a.status > 599) return core::Error("status out of range");
  if (r.contains("body")) {
    const auto& b = r["body"];
    a.body = b.is_string() ? b.get<std::string>() : core::DumpJson(b);
    a.headers.emplace_back("Content-Type", "application/json");
  }
  if (r.contains("headers")) {
    if (!r["headers"].is_object()) return core::Error("headers must be an object");
    for (const auto& [k, v] : r["headers"].items()) {
      if (!v.is_string()) return core::Error("header values must be texts");
      a.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return a;
}

// A route that answers a limited number of requests.
struct LimitedRoute {
  std::string method, path;
  fs::Answer answer;
  int64_t left = 0;
};

core::Status loadRoutes(const std::string& path, fs::FakeService& svc, std::vector<LimitedRoute>* limited) {
  std::ifstream in(path);
  if (!in) return core::Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = core::ParseJson(ss.str());
  if (!doc) return doc.error().Wrap(path);
  if (!doc->is_object()) return core::Error(path + ": not a JSON object");
  if (doc->contains("routes")) {
    const auto& routes = (*doc)["routes"];
    if (!routes.is_array()) return core::Error(path + ": routes must be an array");
    for (const auto& r : routes) {
      auto a = answerOf(r);
      if (!a) return a.error().Wrap(path);
      if (!r.contains("method") || !r["method"].is_string() || !r.contains("path") ||
          !r["path"].is_string()) {
        return core::Error(path + ": a route needs a method and a path");
      }
      if (r.contains("times")) {
        if (!r["times"].is_number_integer() || r["times"].get<int64_t>() < 1) {
          return core::Error(path + ": times must be a whole number of at least 1");
        }
        limited->push_back({r["method"].get<std::string>(), r["path"].get<std::string>(), *a,
                            r["times"].get<int64_t>()});
        continue;
      }
      svc.Route(r["method"].get<std::string>(), r["path"].get<std::string>(), *a);
    }
  }
  if (doc->contains("default")) {
    auto a = answerOf((*doc)["default"]);
    if (!a) return a.error().Wrap(path);
    svc.SetDefault(*a);
  }
  return core::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  std::string routes, log_path, ca_out;
  fs::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--routes" || a == "-routes") && i + 1 < argc) {
      routes = argv[++i];
    } else if ((a == "--log" || a == "-log") && i + 1 < argc) {
      log_path = argv[++i];
    } else if ((a == "--ca-out" || a == "-ca-out") && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (a == "--plain" || a == "-plain") {
      opts.tls = false;
    } else {
      return usage();
    }
  }
  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto svc = fs::FakeService::Start(opts);
  if (!svc) {
    std::fprintf(stderr, "fakeservice: %s\n", svc.error().text().c_str());
    return 1;
  }
  std::vector<LimitedRoute> limited;  // guarded by mu below once serving
  if (!routes.empty()) {
    if (auto st = loadRoutes(routes, **svc, &limited); !st) {
      std::fprintf(stderr, "fakeservice: %s\n", st.error().text().c_str());
      return 1;
    }
  }
  if (!ca_out.empty() && opts.tls) {
    std::ofstream out(ca_out, std::ios::trunc);
    out << (*svc)->CaPem();
    if (!out) {
      std::fprintf(stderr, "fakeservice: cannot write %s\n", ca_out.c_str());
      return 1;
    }
  }
  std::mutex mu;
  FILE* log = log_path.empty() ? nullptr : std::fopen(log_path.c_str(), "a");
  if (!log_path.empty() && log == nullptr) {
    std::fprintf(stderr, "fakeservice: cannot open %s\n", log_path.c_str());
    return 1;
  }
  int64_t seq = 0;
  (*svc)->SetHandler([&](const fs::Recorded& r) -> std::optional<fs::Answer> {
    std::optional<fs::Answer> answer;
    {
      std::lock_guard lk(mu);
      for (auto& l : limited) {
        if (l.left > 0 && l.method == r.method && l.path == r.path) {
          --l.left;
          answer = l.answer;
          break;
        }
      }
    }
    if (log == nullptr) return answer;
    core::OrderedJson line = core::OrderedJson::object();
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    core::OrderedJson headers = core::OrderedJson::object();
    for (const auto& [k, v] : r.headers) headers[k] = k == "Authorization" ? "<redacted>" : v;
    auto body = core::ParseOrderedJson(r.body);
    std::lock_guard lk(mu);
    line["seq"] = ++seq;
    line["time"] = now;
    line["method"] = r.method;
    line["path"] = r.path;
    line["query"] = r.query;
    line["headers"] = std::move(headers);
    if (r.body.empty()) {
      line["body"] = nullptr;
    } else if (body) {
      line["body"] = std::move(*body);
    } else {
      line["body"] = r.body;
    }
    std::string text = core::DumpJson(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), log);
    std::fflush(log);
    return answer;
  });
  std::fprintf(stderr, "fakeservice: listening on %s\n", (*svc)->BaseUrl().c_str());
  std::fflush(stderr);
  int sig = 0;
  sigwait(&stop, &sig);
  svc->reset();
  if (log != nullptr) std::fclose(log);
  return 0;
}
