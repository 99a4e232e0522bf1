// tls.cc: the TLS client: certificates and trust from the settings, the SSL
// request, and a NetConn that runs OpenSSL over another NetConn through a BIO.
#include "pq/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <mutex>

#include "core/format.h"
#include "core/readfile.h"
#include "pq/error.h"
#include "xnet/base/ossl.h"
#include "xnet/base/pem.h"

namespace pq {
namespace {

using xnet::base::BioPtr;
using xnet::base::EvpPkeyPtr;
using xnet::base::SslCtxPtr;
using xnet::base::SslPtr;
using xnet::base::X509Ptr;
using xnet::base::X509StorePtr;

std::string get(const Values& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? "" : it->second;
}

// The last OpenSSL error of this thread as text (and the queue emptied).
std::string sslErrorText(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {
    last = e;
    e = ERR_get_error();
  }
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// ---- The BIO over a NetConn ----

struct BioState {
  core::NetConn* conn;
  std::optional<core::Error> err;  // the stream's own failure, kept for the caller
};

int bioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (auto s = st->conn->Write(data, n); !s) {
    st->err = s.error();
    return 0;
  }
  *written = n;
  return 1;
}

int bioRead(BIO* b, char* data, size_t n, size_t* got) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto r = st->conn->Read(data, n);
  if (!r) {
    if (!r.error().Is(core::ErrEOF())) st->err = r.error();
    *got = 0;
    return 0;
  }
  *got = *r;
  return 1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP:
      return 1;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* bioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pq netconn");
    BIO_meth_set_write_ex(bm, bioWrite);
    BIO_meth_set_read_ex(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

// ---- The TLS stream ----

class TlsConn : public core::NetConn {
 public:
  // Requires: ssl was made from a context; it owns its BIO once set here.
  TlsConn(NetConnPtr inner, SslPtr ssl) : inner_(std::move(inner)), owned_(std::move(ssl)) {
    ssl_ = owned_.get();
    state_.conn = inner_.get();
    BIO* bio = BIO_new(bioMethod());
    BIO_set_data(bio, &state_);
    SSL_set_bio(ssl_, bio, bio);
  }

  SSL* ssl() { return ssl_; }

  core::Status Handshake() {
    ERR_clear_error();
    state_.err.reset();
    if (SSL_connect(ssl_) == 1) return core::Ok();
    return failure("handshake");
  }

  core::Result<size_t> Read(char* p, size_t n) override {
    ERR_clear_error();
    state_.err.reset();
    size_t got = 0;
    if (SSL_read_ex(ssl_, p, n, &got) == 1) return got;
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_ZERO_RETURN) return core::ErrEOF();
    if (e == SSL_ERROR_SYSCALL && !state_.err && ERR_peek_error() == 0) return core::ErrEOF();
    return failure("read");
  }

  core::Status Write(const char* p, size_t n) override {
    while (n > 0) {
      ERR_clear_error();
      state_.err.reset();
      size_t put = 0;
      if (SSL_write_ex(ssl_, p, n, &put) != 1) return failure("write");
      p += put;
      n -= put;
    }
    return core::Ok();
  }

  core::Status Close() override {
    if (closed_) return core::Ok();
    closed_ = true;
    // A close_notify is a courtesy: never wait for the peer's answer.
    ERR_clear_error();
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
    return inner_->Close();
  }

  void SetReadDeadline(std::optional<core::SteadyTime> d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<core::SteadyTime> d) override { inner_->SetWriteDeadline(d); }
  int Fd() const override { return inner_->Fd(); }
  bool HasBuffered() const override { return SSL_pending(ssl_) > 0; }

 private:
  core::Error failure(std::string_view op) {
    if (state_.err) {
      core::Error e = *state_.err;
      state_.err.reset();
      ERR_clear_error();
      return e;
    }
    long verify = SSL_get_verify_result(ssl_);
    if (op == "handshake" && verify != X509_V_OK) {
      ERR_clear_error();
      return core::Error(core::Sprintf("tls: failed to verify certificate: %s",
                                       X509_verify_cert_error_string(verify)));
    }
    // A fatal handshake_failure alert from the peer is known by its reason
    // code, so the recovery rule can tell it by identity, not by text.
    bool refused = ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE;
    std::string text = core::Sprintf("tls: %s: %s", op, sslErrorText("unexpected end of stream"));
    if (refused) return ErrTLSHandshakeRefused().WrapAs(std::move(text));
    return core::Error(std::move(text));
  }

  NetConnPtr inner_;
  SslPtr owned_;       // holds its own reference to the context
  SSL* ssl_ = nullptr;  // owned_.get()
  BioState state_{};
  bool closed_ = false;
};

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Far above any private key in PEM form (a 16384-bit RSA key is about 13 KiB).
constexpr size_t kMaxKeyFile = 1 << 20;

// Far above any client certificate chain in PEM form (a few KiB each).
constexpr size_t kMaxCertFile = 1 << 20;

// Never prompt for a pass phrase: an encrypted key cannot be used unattended.
int noPassword(char*, int, int, void*) { return -1; }

// The leaf and then any further certificates of a PEM text, as the context's
// certificate and its chain: what loading a chain file does, from bytes
// already read. Fails with OpenSSL's last error left queued.
bool useCertificateChain(SSL_CTX* ctx, const std::string& pem) {
  ERR_clear_error();
  BioPtr in{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
  if (!in) return false;
  X509Ptr leaf{PEM_read_bio_X509_AUX(in.get(), nullptr, noPassword, nullptr)};
  if (!leaf) return false;
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1 || ERR_peek_error() != 0) return false;
  if (SSL_CTX_clear_chain_certs(ctx) != 1) return false;
  for (;;) {
    X509Ptr ca{PEM_read_bio_X509(in.get(), nullptr, noPassword, nullptr)};
    if (!ca) break;
    if (SSL_CTX_add0_chain_cert(ctx, ca.get()) != 1) return false;
    (void)ca.release();  // the context owns it now
  }
  // The end of the text reads as "no start line"; anything else is a
  // certificate that could not be read.
  unsigned long err = ERR_peek_last_error();
  if (ERR_GET_LIB(err) != ERR_LIB_PEM || ERR_GET_REASON(err) != PEM_R_NO_START_LINE) return false;
  ERR_clear_error();
  return true;
}

core::Status loadClientCertificate(SSL_CTX* ctx, const Values& o) {
  std::string cert = get(o, "sslcert");
  std::string key = get(o, "sslkey");
  std::string home = HomeDir();
  if (cert.empty() && !home.empty()) cert = home + "/.postgresql/postgresql.crt";
  if (key.empty() && !home.empty()) key = home + "/.postgresql/postgresql.key";
  if (cert.empty()) return core::Ok();
  // The certificate, key and root files come with the credentials, and only
  // a plain file is read: opening a named pipe waits for a writer, and a
  // terminal for input, before any connect limit applies. The file is opened
  // once and the bytes checked are the bytes used: a path looked at and
  // then opened again could be another file by then.
  auto fd = core::OpenPlainFile(cert);
  if (!fd) {
    if (fd.error().code() == "ENOENT") return core::Ok();  // no client certificate is offered
    if (fd.error().Is(core::ErrNotPlainFile())) return core::ErrNotPlainFile().Wrap("pq: sslcert " + cert);
    return fd.error().Wrap("pq: cannot read sslcert");
  }
  auto pem = core::ReadAllBounded(*fd, kMaxCertFile, cert);
  ::close(*fd);
  if (!pem) return pem.error().Wrap("pq: cannot read sslcert");
  if (!useCertificateChain(ctx, *pem)) {
    return core::Error(core::Sprintf("pq: cannot load certificate %s: %s", cert, sslErrorText("no certificate")));
  }
  // Read with a bound: the path comes with the credentials, and a file
  // without end (/dev/zero) was read until memory ran out.
  auto text = core::ReadPlainFileBounded(key, kMaxKeyFile);  // a plain file only, as the others
  if (!text) return text.error();
  BioPtr kb{BIO_new_mem_buf(text->data(), static_cast<int>(text->size()))};
  if (!kb) return core::Error("pq: " + sslErrorText("cannot read private key"));
  EvpPkeyPtr pkey{PEM_read_bio_PrivateKey(kb.get(), nullptr, noPassword, nullptr)};
  kb.reset();
  if (!pkey) {
    ERR_clear_error();
    if (text->find("ENCRYPTED") != std::string::npos) {
      return core::Error(core::Sprintf(
          "pq: private key %s is encrypted; encrypted keys are not supported (no pass phrase can be given)", key));
    }
    return core::Error(core::Sprintf("pq: cannot load private key %s: not a PEM private key", key));
  }
  int ok = SSL_CTX_use_PrivateKey(ctx, pkey.get());
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return core::Error(core::Sprintf("pq: private key %s does not match certificate %s: %s", key, cert,
                                     sslErrorText("mismatch")));
  }
  return core::Ok();
}

core::Status loadRoots(SSL_CTX* ctx, const std::string& path) {
  // The file is read only when a plain file (AddPEMFile): opening a named
  // pipe would wait for a writer before any connect limit applies.
  X509StorePtr store{X509_STORE_new()};
  if (!store) return core::Error("pq: " + sslErrorText("cannot create certificate store"));
  auto count = xnet::base::AddPEMFile(store.get(), path);
  if (!count) return count.error().Wrap("pq: cannot read sslrootcert");
  if (*count == 0) return core::Error("pq: couldn't parse pem in sslrootcert");
  // A fresh set: the system's roots are not added. The context takes it over.
  SSL_CTX_set_cert_store(ctx, store.release());
  return core::Ok();
}

}  // namespace

core::Status CheckSSLMode(const Values& o) {
  std::string mode = get(o, "sslmode");
  if (mode.empty() || mode == "require" || mode == "verify-ca" || mode == "verify-full" ||
      mode == "disable") {
    return core::Ok();
  }
  return Fmterrorf(
      "unsupported sslmode %q; only \"require\" (default), \"verify-full\", \"verify-ca\", and "
      "\"disable\" supported",
      mode);
}

core::Result<NetConnPtr> NegotiateTLS(NetConnPtr c, const Values& o) {
  std::string mode = get(o, "sslmode");
  if (mode.empty()) mode = "require";
  std::string rootcert = get(o, "sslrootcert");
  std::string host = get(o, "host");

  SslCtxPtr ctx_owner{SSL_CTX_new(TLS_client_method())};
  if (!ctx_owner) return core::Error("pq: " + sslErrorText("cannot create TLS context"));
  SSL_CTX* ctx = ctx_owner.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx, noPassword);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);

  if (auto st = loadClientCertificate(ctx, o); !st) return st.error();

  // A CA file that was named but is missing must not quietly switch the
  // certificate check off: that would turn a typo into no verification.
  bool verify_chain = mode == "verify-ca" || mode == "verify-full";
  if (!rootcert.empty()) {
    if (auto st = loadRoots(ctx, rootcert); !st) return st.error();
    verify_chain = true;
  } else if (verify_chain) {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  SSL_CTX_set_verify(ctx, verify_chain ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  // The SSL request: length 8, code 80877103.
  static const char kSSLRequest[8] = {0, 0, 0, 8, 0x04, static_cast<char>(0xd2), 0x16, 0x2f};
  if (auto st = c->Write(kSSLRequest, sizeof kSSLRequest); !st) return st.error();
  char answer = 0;
  auto got = c->Read(&answer, 1);
  if (!got) return got.error();
  if (answer != 'S') return ErrSSLNotSupported();

  SslPtr ssl_owner{SSL_new(ctx)};  // takes its own reference to ctx
  if (!ssl_owner) return core::Error("pq: " + sslErrorText("cannot create TLS session"));
  auto tls = std::make_unique<TlsConn>(std::move(c), std::move(ssl_owner));
  SSL* ssl = tls->ssl();
  if (mode == "verify-full") {
    // OpenSSL takes an empty name as "check no name": the chain alone would
    // then pass, so a host that cannot be named fails here instead of
    // quietly verifying less than was asked for.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = false;
    if (isIPLiteral(host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else if (std::string name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
               !name.empty()) {
      // A fully qualified name written with its final dot ("db.example.")
      // is the same host; certificates name it without the dot, and the
      // server-name extension carries no dot either.
      named = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
      SSL_set_tlsext_host_name(ssl, name.c_str());
    }
    if (!named) {
      ERR_clear_error();
      (void)tls->Close();
      return core::Error(core::Sprintf(
          "pq: sslmode \"verify-full\" cannot check the server certificate against host %q", host));
    }
  }
  if (auto st = tls->Handshake(); !st) {
    (void)tls->Close();
    return st.error();
  }
  return NetConnPtr(std::move(tls));
}

}  // namespace pq
