// trust.cc: root certificates indexed by subject and parsed into shared
// OpenSSL stores when a verification first asks for them.
#include "xnet/trust.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "log/log.h"
#include "xnet/base/ossl.h"
#include "xnet/base/pem.h"
#include "xnet/roots.h"

namespace xnet {
namespace {

constexpr const char* kDefaultCertFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDefaultCertDir = "/etc/ssl/certs";

}  // namespace

// The distinct certificates of one store, each kept as its DER bytes until a
// verification asks for its subject. OpenSSL's store looks a name up in what
// it holds and, on a miss, asks its lookup methods, without holding its own
// lock; ours (Load) parses every certificate whose subject hashes like the
// name and adds them all to the store. Several certificates share a subject
// when a root was renewed or cross-signed, and the verifier picks among the
// store's certificates of that name by key and validity, so they join
// together.
//
// Owned by the store's lookup and freed with the store: TLS contexts take
// references to the store and may outlive the RootStore.
class RootIndex {
 public:
  // Indexes a certificate's bytes under its subject's hash; false when the
  // same bytes are indexed already (OpenSSL's own store compares
  // certificates by their bytes too).
  // Requires: no Load yet (a parsed root's bytes are gone).
  bool Add(std::string der, unsigned long subject_hash);

  // Whether a certificate of exactly these bytes is indexed: a block read
  // again (the same root in the bundle, in its .pem file and under its hash
  // link) need not be parsed again to be known a duplicate.
  // Requires: no Load yet.
  bool Has(std::string_view der);

  // Makes every indexed certificate whose subject hashes like `name` a member
  // of `store`, each parsed and added at most once, and returns one whose
  // subject is `name` (borrowed: the index keeps it), or null. The mutex
  // holds concurrent handshakes asking for the same name until the first has
  // added them all, and every certificate is fully prepared before the store
  // (seen by all handshakes) gets it.
  X509* Load(X509_STORE* store, const X509_NAME* name);

 private:
  struct Root {
    std::string der;      // emptied once parsed
    base::X509Ptr cert;   // set once parsed and added to the store
  };
  struct Place {
    unsigned long subject_hash;
    size_t i;  // in roots_[subject_hash]
  };
  std::mutex mu_;
  // Requires: mu_ held, for both.
  std::unordered_map<unsigned long, std::vector<Root>> roots_;  // by subject hash
  std::unordered_multimap<size_t, Place> by_der_;                // by std::hash of the DER
};

namespace {

// These run inside handshakes too, whose error queue is not theirs to
// clear: each takes back only the errors it raised (a mark, then a pop).

// OpenSSL's canonical subject hash (the one of its c_rehash links). A name it
// cannot hash goes to bucket 0, for both indexing and lookup, so it is still
// found, by comparison.
unsigned long subjectHash(const X509_NAME* name) {
  int ok = 0;
  ERR_set_mark();
  unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  ERR_pop_to_mark();
  return ok != 0 ? h : 0;
}

// The subject hash of a certificate's bytes, or nullopt when they do not
// read as a certificate. Only the subject name is parsed where the bytes'
// structure allows: parsing the whole certificate decodes its public key,
// which was most of the cost of reading the system's roots. The rare
// certificate the walk does not take is parsed whole, as before.
std::optional<unsigned long> subjectHashOf(std::string_view der) {
  if (auto subject = base::CertificateSubject(der)) {
    const auto* p = reinterpret_cast<const unsigned char*>(subject->data());
    ERR_set_mark();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size()));
    ERR_pop_to_mark();
    if (name != nullptr) {
      unsigned long h = subjectHash(name);
      X509_NAME_free(name);
      return h;
    }
  }
  base::X509Ptr cert = base::ParseCertificate(der);
  if (!cert) return std::nullopt;
  return subjectHash(X509_get_subject_name(cert.get()));
}

}  // namespace

bool RootIndex::Add(std::string der, unsigned long h) {
  std::lock_guard lk(mu_);
  auto& bucket = roots_[h];
  for (const Root& r : bucket) {
    if (r.der == der) return false;
  }
  by_der_.emplace(std::hash<std::string_view>{}(der), Place{h, bucket.size()});
  bucket.push_back(Root{std::move(der), nullptr});
  return true;
}

bool RootIndex::Has(std::string_view der) {
  std::lock_guard lk(mu_);
  auto [first, last] = by_der_.equal_range(std::hash<std::string_view>{}(der));
  for (auto it = first; it != last; ++it) {
    if (roots_.at(it->second.subject_hash)[it->second.i].der == der) return true;
  }
  return false;
}

X509* RootIndex::Load(X509_STORE* store, const X509_NAME* name) {
  unsigned long h = subjectHash(name);
  std::lock_guard lk(mu_);
  auto it = roots_.find(h);
  if (it == roots_.end()) return nullptr;
  ERR_set_mark();
  // The whole bucket joins, a rare other name with the same hash included:
  // that one is a trusted root all the same, and parsing it once beats
  // parsing it again at each lookup of either name.
  for (Root& r : it->second) {
    if (r.cert) continue;
    base::X509Ptr cert = base::ParseCertificate(r.der);
    std::string().swap(r.der);
    // Only the name of these bytes was read when they were indexed: a
    // certificate whose other parts do not parse is dropped here, alone.
    if (!cert) continue;
    base::PrepareForSharing(cert.get());
    X509_STORE_add_cert(store, cert.get());
    r.cert = std::move(cert);
  }
  ERR_pop_to_mark();
  for (const Root& r : it->second) {
    if (r.cert && X509_NAME_cmp(X509_get_subject_name(r.cert.get()), name) == 0) return r.cert.get();
  }
  return nullptr;
}

namespace {

// Where a store's verification hooks find its index; the lookup owns it.
int indexSlot() {
  static const int slot = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

RootIndex* indexOf(X509_STORE* store) {
  if (store == nullptr || indexSlot() < 0) return nullptr;
  return static_cast<RootIndex*>(X509_STORE_get_ex_data(store, indexSlot()));
}

// The store's lookup method: asked for a name the store does not hold. Only
// certificates are served (no revocation lists, as before).
int getBySubject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* index = static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lu));
  X509* cert = index->Load(X509_LOOKUP_get_store(lu), name);
  if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  // OpenSSL's caller takes its own reference from `ret` and never frees
  // `ret`, as with its directory lookup, whose result the store keeps: give
  // back the one set1 took. The index keeps the certificate alive.
  X509_free(cert);
  return 1;
}

void freeIndex(X509_LOOKUP* lu) { delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lu)); }

X509_LOOKUP_METHOD* lookupMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("xnet roots on demand");
    if (m == nullptr || X509_LOOKUP_meth_set_get_by_subject(m, &getBySubject) != 1 ||
        X509_LOOKUP_meth_set_free(m, &freeIndex) != 1) {
      core::Panic("cannot set up the root certificate lookup");
    }
    return m;
  }();
  return method;
}

// The lookup method alone leaves a window: the store's own search answers
// from what it holds, so a handshake asking for a name while another is
// adding that name's certificates one by one could see only some of them,
// and fail on a root whose twin was still to come. The verifier's issuer
// search and certificate search therefore load the name first (waiting for
// a load in progress), then search as OpenSSL would.
int getIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  if (RootIndex* index = indexOf(store)) index->Load(store, X509_get_issuer_name(x));
  return X509_STORE_CTX_get1_issuer(issuer, ctx, x);
}

STACK_OF(X509)* lookupCerts(X509_STORE_CTX* ctx, const X509_NAME* name) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  if (RootIndex* index = indexOf(store)) index->Load(store, name);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

}  // namespace

RootStore::RootStore() : store_(X509_STORE_new()), index_(new RootIndex()) {
  // Each step fails only when memory does.
  X509_LOOKUP* lu = store_ != nullptr ? X509_STORE_add_lookup(store_, lookupMethod()) : nullptr;
  bool ok = lu != nullptr && X509_LOOKUP_set_method_data(lu, index_) == 1;
  if (!ok) delete index_;  // not the lookup's, so not freed with the store
  ok = ok && indexSlot() >= 0 && X509_STORE_set_ex_data(store_, indexSlot(), index_) == 1;
  if (!ok) {
    X509_STORE_free(store_);
    core::Panic("cannot set up a root certificate store");
  }
  X509_STORE_set_get_issuer(store_, &getIssuer);
  X509_STORE_set_lookup_certs(store_, &lookupCerts);
}

RootStore::~RootStore() { X509_STORE_free(store_); }

// The system's sources hold each root three times: bytes already indexed
// are not read again. Bytes whose structure or subject do not read end the
// reading of their source, as for every PEM source.
bool RootStore::take(std::string_view der) {
  if (index_->Has(der)) return true;
  std::optional<unsigned long> h = subjectHashOf(der);
  if (!h) return false;
  if (index_->Add(std::string(der), *h)) ++count_;
  return true;
}

void RootStore::addPEM(std::string_view pem) {
  base::ForEachPEMCertificateBlock(pem, [this](std::string_view der) { return take(der); });
}

// By device and inode.
struct RootStore::FilesRead {
  std::set<std::pair<dev_t, ino_t>> ids;
};

// An unreadable file in a certificate directory is skipped, as OpenSSL's own
// directory loading does. A file already read under another name is not
// read again: the system's directory links each root's file under its
// subject hash too, and its bytes are the same.
void RootStore::addFile(const std::string& path, FilesRead* read) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !read->ids.emplace(st.st_dev, st.st_ino).second) return;
  auto got = base::ForEachPEMFileCertificateBlock(path, [this](std::string_view der) { return take(der); });
  if (!got && core::IsResourceShortage(got.error())) short_ = true;
}

void RootStore::addDir(const std::string& dir, FilesRead* read) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (core::IsResourceShortage(errno)) short_ = true;
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    addFile(dir + "/" + name, read);
  }
  closedir(d);
}

std::shared_ptr<RootStore> RootStore::FromLocations(const std::string& file,
                                                    const std::string& dirs) {
  std::shared_ptr<RootStore> rs(new RootStore());
  FilesRead read;
  if (!file.empty()) rs->addFile(file, &read);
  std::string_view list = dirs;
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string dir(list.substr(0, colon));
    if (!dir.empty()) rs->addDir(dir, &read);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return rs;
}

std::shared_ptr<RootStore> RootStore::System() {
  static std::mutex mu;
  static std::shared_ptr<RootStore> system;  // guarded by mu
  static bool told = false;                  // of the shortage under way; guarded by mu
  std::lock_guard lk(mu);
  // Kept for the process, a store read while the host had no descriptor or
  // memory to spare would miss roots for good, and every later connection to
  // a server they vouch for would fail verification. Such a store is read
  // again on the next use, until it reads whole.
  if (system == nullptr || system->short_) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    // The directory holds the same roots as the default file, plus any a
    // local administrator linked in; a root read twice is indexed once.
    system = FromLocations(file != nullptr && *file ? file : kDefaultCertFile,
                           dirs != nullptr && *dirs ? dirs : kDefaultCertDir);
    if (system->short_ && !told) {
      logging::Warnln("system root certificates: some could not be read for want of descriptors or memory;"
                      " read again on the next connection");
    }
    told = system->short_;
  }
  return system;
}

std::shared_ptr<RootStore> RootStore::Embedded() {
  static std::mutex mu;
  static bool done = false;
  static std::shared_ptr<RootStore> pool;
  std::lock_guard lk(mu);
  if (!done) {
    std::shared_ptr<RootStore> rs(new RootStore());
    rs->addPEM(EmbeddedRootsPEM());
    if (rs->count_ == 0) core::Panic("invalid PEM");
    pool = std::move(rs);
    done = true;
  }
  return pool;
}

core::Result<std::shared_ptr<RootStore>> RootStore::FromPEM(const std::string& pem) {
  std::shared_ptr<RootStore> rs(new RootStore());
  rs->addPEM(pem);
  if (rs->count_ == 0) return core::Error("no certificate in PEM text");
  return rs;
}

}  // namespace xnet
