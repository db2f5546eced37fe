/*
 * Runs a script that fills a temporary folder with certificates, and starts a Python simulator
 * process on one certificate and key from such a folder. The order is fixed: create the
 * certificates, check ok(), pass dir() to a simulator, then build its origin from the port the
 * child process reports, as it is told to listen on port 0.
 */
#include "support/rnp_simulator.h"

#include <system_error>

#include <fmt/format.h>

#include "support/test_platform.h"

namespace zentiq::testing {
namespace {

std::vector<std::string> SimulatorArgs(const std::filesystem::path& certs, const std::string& name,
                                       std::vector<std::string> extra_args) {
  std::vector<std::string> args = {"/usr/bin/python3", ZENTIQ_RNP_SIMULATOR,
                                   "--cert",           (certs / (name + ".pem")).string(),
                                   "--key",            (certs / (name + ".key")).string(),
                                   "--generator",      ZENTIQ_SAMPLE_NOMINATIONS_BIN,
                                   "--port",           "0",
                                   "--stall-limit",    "120"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

}  // namespace

TestCertificates::TestCertificates() {
  dir_ = MakeTempFolder("zentiq_test_certs.");
  if (dir_.empty()) return;
  ok_ = RunProgram({"/bin/sh", ZENTIQ_MAKE_TEST_CERTS, dir_.string(), "2"}) == 0;
}

TestCertificates::~TestCertificates() {
  // With an error code, a failed removal is dropped rather than thrown out of the destructor,
  // which would end the program.
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

Simulator::Simulator(const std::filesystem::path& certs, const std::string& name,
                     std::vector<std::string> extra_args)
    : process_(SimulatorArgs(certs, name, std::move(extra_args))) {}

std::string Simulator::origin() const { return fmt::format("https://127.0.0.1:{}", process_.port()); }

}  // namespace zentiq::testing
