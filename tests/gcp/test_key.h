// test_key.h: an RSA key made with `openssl genpkey` for the tests, and the
// independent check of an RS256 assertion with `openssl dgst -verify`.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/hash.h"
#include "testlib/tempdir/temp_dir.h"

namespace gcp_test {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileText(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A fresh folder below the test's temporary folder.
inline std::string TempDir(const std::string& tag) {
  auto base = std::filesystem::temp_directory_path() /
              ("gcp-test-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  testlib::RemoveAtExit(base.string());
  return base.string();
}

// The PEM private key and public key files of one key per test binary.
struct TestKey {
  std::string dir, key_file, pub_file, pem;
  static const TestKey& Get() {
    static const TestKey k = [] {
      TestKey t;
      t.dir = TempDir("key");
      t.key_file = t.dir + "/key.pem";
      t.pub_file = t.dir + "/pub.pem";
      std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + t.key_file +
                        " 2>/dev/null && openssl pkey -in " + t.key_file + " -pubout -out " + t.pub_file +
                        " 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) std::abort();
      t.pem = ReadFileText(t.key_file);
      return t;
    }();
    return k;
  }
};

inline std::string FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto d = core::Base64Decode(s);
  return d ? *d : std::string();
}

// True when `openssl dgst -sha256 -verify` accepts the JWT's signature.
inline bool OpensslVerifies(const std::string& jwt, const std::string& pub_file) {
  size_t last = jwt.rfind('.');
  if (last == std::string::npos) return false;
  static int n = 0;
  std::string dir = TempDir("verify");
  std::string in = dir + "/in" + std::to_string(n), sig = dir + "/sig" + std::to_string(n);
  ++n;
  WriteFileText(in, jwt.substr(0, last));
  WriteFileText(sig, FromBase64Url(jwt.substr(last + 1)));
  std::string cmd = "openssl dgst -sha256 -verify " + pub_file + " -signature " + sig + " " + in + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace gcp_test
