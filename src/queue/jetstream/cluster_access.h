// How a daemon proves itself to the cluster and checks the cluster's
// nodes: credentials from a private file, and TLS settings.
//
// The credentials file (--queuecreds) holds one of:
//   - a NATS credentials file (a user JWT and its NKey seed, between the
//     "-----BEGIN NATS USER JWT-----" and "-----BEGIN USER NKEY SEED-----"
//     blocks), handed to the client library by its path;
//   - the two lines "user NAME" and "password SECRET";
//   - the one line "token SECRET".
// It is read with the checks of every secret file (ReadPrivateFile): only
// its owner may read it. A secret never appears in an error.
//
// Thread safety: plain values and a function that reads one small file.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zentiq {

struct ClusterCredentials {
  enum class Kind { kNone, kCredentialsFile, kUserAndPassword, kToken };
  Kind kind = Kind::kNone;
  std::string credentials_file;  // kCredentialsFile: the checked file's path
  std::string user;              // kUserAndPassword
  std::string password;          // kUserAndPassword: secret
  std::string token;             // kToken: secret
};

// The credentials in `content`, read from `path`. Blank lines and lines
// that begin with "#" are ignored in the line forms; a trailing CR is
// dropped. Error (the secret never in it):
//   queue credentials file "<path>": expected a NATS credentials file, the lines "user NAME" and "password SECRET", or one line "token SECRET"
Result<ClusterCredentials> ParseClusterCredentials(std::string_view path, std::string_view content);

// Reads and parses the file at `path` (at most 64 KiB). Errors:
// ReadPrivateFile's with what = "queue credentials file", and
// ParseClusterCredentials's.
Result<ClusterCredentials> LoadClusterCredentials(const std::string& path);

// TLS towards the nodes. With `required` the daemon speaks only TLS and
// checks the nodes' certificates against `ca_pem` (empty: the system's
// trust store); `certificate_pem` and `key_pem`, when set, are the client
// certificate for nodes that verify clients.
struct ClusterTls {
  bool required = false;
  std::string ca_pem;
  std::string certificate_pem;
  std::string key_pem;  // secret
};

// The TLS settings of the flags: `ca_file` (makes TLS required), and
// `cert_file` with `key_file` (both or neither; the key read as a private
// file). `required` stands for tls:// URLs. Errors:
//   "queue CA file \"<path>\": <system text>" (or is not a regular file, or larger than 1024 KiB)
//   "--queuecert and --queuekey go together"
//   ReadPrivateFile's for the key, with what = "queue key file"
Result<ClusterTls> LoadClusterTls(bool required, const std::string& ca_file, const std::string& cert_file,
                                  const std::string& key_file);

}  // namespace zentiq
