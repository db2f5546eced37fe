/*
 * Turns the daemon's access flags into plain values for the client library: credentials from a
 * secret file, and PEM texts for TLS. LoadClusterCredentials() reads the file through
 * ReadPrivateFile() and passes its text to ParseClusterCredentials(), which picks the form by
 * content alone. LoadClusterTls() reads the CA and the certificate as public files but the key as
 * a private one. No state is kept between calls, and a failure comes back as an error that names
 * the file or the flags.
 */
#include "queue/jetstream/cluster_access.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/private_file.h"

namespace zentiq {
namespace {

constexpr size_t kCredentialsLimit = 64 * 1024;
// Also caps the private key file in LoadClusterTls().
constexpr size_t kCertificateLimit = 1024 * 1024;
constexpr std::string_view kJwtBlock = "-----BEGIN NATS USER JWT-----";

// The next line of `text` without its line end; false at the end.
bool NextLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  // Without a further '\n' the rest of the text is the last line, so a file need not end in one:
  // "a\n\nb" gives "a", "" and "b".
  const size_t end = text.find('\n');
  line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

// A public file read whole: a certificate or a CA bundle.
Result<std::string> ReadPublicFile(const std::string& path, std::string_view what) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    if (ec) return Failf("{} \"{}\": {}", what, path, ec.message());
    if (!std::filesystem::exists(path, ec)) return Failf("{} \"{}\": No such file or directory", what, path);
    return Failf("{} \"{}\" is not a regular file", what, path);
  }
  // Exactly 1 MiB still passes. When the size cannot be read, file_size() gives the largest value,
  // so such a file is refused here too.
  if (std::filesystem::file_size(path, ec) > kCertificateLimit) {
    return Failf("{} \"{}\" is larger than {} KiB", what, path, kCertificateLimit / 1024);
  }
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // A file that could not be opened has failbit set without eofbit and ends here.
  if (!in.good() && !in.eof()) return Failf("{} \"{}\": cannot be read", what, path);
  return content;
}

}  // namespace

Result<ClusterCredentials> ParseClusterCredentials(std::string_view path, std::string_view content) {
  ClusterCredentials credentials;
  // Comes before the line parser, which would reject this form. Only the path is kept, since the
  // client library reads the file itself.
  if (content.find(kJwtBlock) != std::string_view::npos) {
    credentials.kind = ClusterCredentials::Kind::kCredentialsFile;
    credentials.credentials_file = std::string(path);
    return credentials;
  }
  auto malformed = [path] {
    return Failf(
        "queue credentials file \"{}\": expected a NATS credentials file, the lines \"user NAME\" and \"password "
        "SECRET\", or one line \"token SECRET\"",
        path);
  };
  bool has_user = false, has_password = false, has_token = false;
  std::string_view line;
  while (NextLine(content, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    // Splits at the first blank only, so "password a b" gives the secret "a b", while "password "
    // without a value is malformed.
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank + 1 == line.size()) return malformed();
    const std::string_view key = line.substr(0, blank);
    const std::string_view value = line.substr(blank + 1);
    if (key == "user" && !has_user) {
      credentials.user = std::string(value);
      has_user = true;
    } else if (key == "password" && !has_password) {
      credentials.password = std::string(value);
      has_password = true;
    } else if (key == "token" && !has_token) {
      credentials.token = std::string(value);
      has_token = true;
    } else {
      // Reached by an unknown key and by a repeated one: a second "user" line is an error, not an
      // override.
      return malformed();
    }
  }
  // Exactly one complete form may be present; a user without a password, a token beside a user, or
  // a file of comments alone is malformed.
  if (has_token && !has_user && !has_password) {
    credentials.kind = ClusterCredentials::Kind::kToken;
  } else if (has_user && has_password && !has_token) {
    credentials.kind = ClusterCredentials::Kind::kUserAndPassword;
  } else {
    return malformed();
  }
  return credentials;
}

Result<ClusterCredentials> LoadClusterCredentials(const std::string& path) {
  Result<std::string> content = ReadPrivateFile(path, "queue credentials file", kCredentialsLimit);
  if (!content) return Fail(content.error());
  return ParseClusterCredentials(path, *content);
}

Result<ClusterTls> LoadClusterTls(bool required, const std::string& ca_file, const std::string& cert_file,
                                  const std::string& key_file) {
  ClusterTls tls;
  tls.required = required || !ca_file.empty();
  if (cert_file.empty() != key_file.empty()) return Fail("--queuecert and --queuekey go together");
  if (!ca_file.empty()) {
    Result<std::string> ca = ReadPublicFile(ca_file, "queue CA file");
    if (!ca) return Fail(ca.error());
    tls.ca_pem = std::move(*ca);
  }
  if (!cert_file.empty()) {
    Result<std::string> certificate = ReadPublicFile(cert_file, "queue certificate file");
    if (!certificate) return Fail(certificate.error());
    Result<std::string> key = ReadPrivateFile(key_file, "queue key file", kCertificateLimit);
    if (!key) return Fail(key.error());
    tls.certificate_pem = std::move(*certificate);
    tls.key_pem = std::move(*key);
    // A client certificate implies TLS as a CA file does: ApplyAccess() skips all TLS settings
    // unless this is set.
    tls.required = true;
  }
  return tls;
}

}  // namespace zentiq
