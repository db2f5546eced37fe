// The RNP simulator (tools/rnp_simulator) as a child process of a test, on a
// free loopback port, with throwaway certificates from make_test_certs.sh.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zentiq::testing {

// Runs a program to its end; gives its exit status, -1 when it could not
// run or did not exit.
int RunProgram(std::vector<std::string> args);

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
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  bool running() const { return port_ > 0; }
  std::string origin() const;

 private:
  // The first line of the simulator's output, within a generous deadline.
  static int ReadPort(int fd);

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zentiq::testing
