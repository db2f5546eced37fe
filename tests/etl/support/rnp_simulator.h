// The RNP simulator (tools/rnp_simulator) as a child process of a test, on a
// free loopback port, with throwaway certificates from make_test_certs.sh.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/peer_process.h"

namespace zentiq::testing {

// Makes the test certificates in a new temporary folder; removes it on
// destruction. ok() is false when the script failed.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// One simulator process; killed on destruction.
class Simulator {
 public:
  // The certificate files are <certs>/<name>.pem and <name>.key;
  // `extra_args` go to the simulator after the usual ones.
  Simulator(const std::filesystem::path& certs, const std::string& name,
            std::vector<std::string> extra_args = {});

  bool running() const { return process_.running(); }
  std::string origin() const;

 private:
  PeerProcess process_;
};

}  // namespace zentiq::testing
