// httpserver.h: an HTTP or HTTPS test server on 127.0.0.1 (cpp-httplib) that
// runs on its own thread for the life of the object.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace xnet::testutil {

class HttpServer {
 public:
  // Plain HTTP.
  HttpServer() : srv_(std::make_unique<httplib::Server>()) {}
  // HTTPS with the given certificate and key files.
  HttpServer(const std::string& cert, const std::string& key)
      : srv_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {}
  ~HttpServer() { Stop(); }

  httplib::Server& srv() { return *srv_; }

  // Binds, serves on a thread, and waits until it accepts.
  void Start() {
    // Our transport keeps connections for reuse; a short keep-alive on the
    // server side lets Stop finish soon after the last request.
    srv_->set_keep_alive_timeout(1);
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::yield();
  }
  void Stop() {
    if (thread_.joinable()) {
      srv_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  // A URL for the path; host "localhost" (the certificate's name) for HTTPS.
  std::string URL(const std::string& path, const std::string& host = "") const {
    std::string h = host.empty() ? (tls_ ? "localhost" : "127.0.0.1") : host;
    return std::string(tls_ ? "https://" : "http://") + h + ":" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace xnet::testutil
