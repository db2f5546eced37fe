#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "smoke_env.h"

namespace {

using zentiq::smoke::Env;

size_t Append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

struct Fetched {
  CURLcode code;
  long status;
  std::string body;
};

// GETs `url` with certificate verification on; `ca_file` (if not empty)
// replaces every other trust anchor, `native_ca` adds the Windows store.
Fetched Get(const std::string& url, const std::string& ca_file, bool native_ca) {
  Fetched fetched{CURLE_OK, 0, {}};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetched.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (native_ca) curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  fetched.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
  curl_easy_cleanup(curl);
  return fetched;
}

TEST(Curl, VersionAndBackend) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_STREQ(info->version, "7.88.1");
  EXPECT_EQ(std::string(info->ssl_version).rfind("OpenSSL/3.0.22", 0), 0u) << info->ssl_version;
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  // Nothing of the build machine's trust store is compiled in.
  EXPECT_EQ(info->cainfo, nullptr);
  EXPECT_EQ(info->capath, nullptr);
}

TEST(Curl, HttpsVerifiesAgainstTheGivenCa) {
  const std::string url = Env("ZENTIQ_SMOKE_HTTPS_URL");
  ASSERT_FALSE(url.empty()) << "run through tests/windows/deps_smoke/run";
  Fetched ok = Get(url, Env("ZENTIQ_SMOKE_CA_FILE"), false);
  ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello over loopback TLS\n");

  struct Case {
    const char* name;
    std::string ca_file;
  } refused[] = {{"another CA", Env("ZENTIQ_SMOKE_OTHER_CA_FILE")}, {"no CA at all", ""}};
  for (const Case& c : refused) {
    Fetched fetched = Get(url, c.ca_file, false);
    EXPECT_EQ(fetched.code, CURLE_PEER_FAILED_VERIFICATION) << c.name << ": " << curl_easy_strerror(fetched.code);
  }
}

// The test CA of the run script, decoded from its PEM file.
std::string TestCaDer() {
  std::ifstream in(Env("ZENTIQ_SMOKE_CA_FILE"), std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), text.size(), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    return {};
  }
  std::string der(size, '\0');
  CryptStringToBinaryA(text.c_str(), text.size(), CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                       &size, nullptr, nullptr);
  return der;
}

// The current user's root store: opened for each change and closed after
// it, since wine writes a system store's changes when it is closed.
HCERTSTORE OpenUserRoots() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

// Removes every copy of `ca` from the current user's roots (also a copy that
// a crashed run left behind).
void RemoveUserRoot(PCCERT_CONTEXT ca) {
  HCERTSTORE store = OpenUserRoots();
  while (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ca,
                                                           nullptr)) {
    CertDeleteCertificateFromStore(found);
  }
  CertCloseStore(store, 0);
}

bool AddUserRoot(PCCERT_CONTEXT ca) {
  HCERTSTORE store = OpenUserRoots();
  const bool added = store != nullptr &&
                     CertAddCertificateContextToStore(store, ca, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (store != nullptr) CertCloseStore(store, 0);
  return added;
}

// With the OpenSSL backend, CURLSSLOPT_NATIVE_CA makes libcurl trust the
// certificates of the Windows "ROOT" store (the current user's and the
// machine's roots), and only those.
TEST(Curl, NativeCaUsesTheWindowsCertificateStore) {
  const std::string url = Env("ZENTIQ_SMOKE_HTTPS_URL");
  ASSERT_FALSE(url.empty()) << "run through tests/windows/deps_smoke/run";
  const std::string der = TestCaDer();
  ASSERT_FALSE(der.empty());
  PCCERT_CONTEXT ca =
      CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), der.size());
  ASSERT_NE(ca, nullptr);
  RemoveUserRoot(ca);

  Fetched before = Get(url, "", true);
  EXPECT_EQ(before.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(before.code);

  ASSERT_TRUE(AddUserRoot(ca)) << GetLastError();
  Fetched after = Get(url, "", true);
  RemoveUserRoot(ca);
  CertFreeCertificateContext(ca);
  ASSERT_EQ(after.code, CURLE_OK) << curl_easy_strerror(after.code);
  EXPECT_EQ(after.body, "hello over loopback TLS\n");
}

}  // namespace
