// A log written to a temporary file, for code that logs to a file
// descriptor: pass fd(), then read everything written with Text().
#pragma once

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "support/test_platform.h"
#else
#include <unistd.h>
#endif

namespace zentiq::testing {

#ifdef _WIN32
// Windows reads a file at an offset only by moving the writer's position
// too: the log is read again by its name, and written in append mode.
class CapturedLog {
 public:
  CapturedLog() : folder_(MakeTempFolder("zentiq-log.")) {
    fd_ = ::_open((folder_ / "log").string().c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY,
                  _S_IREAD | _S_IWRITE);
  }
  ~CapturedLog() {
    ::_close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  int fd() const { return fd_; }
  std::string Text() const {
    std::ifstream in(folder_ / "log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path folder_;
  int fd_ = -1;
};
#else
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) {}
  ~CapturedLog() { std::fclose(file_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  int fd() const { return ::fileno(file_); }
  std::string Text() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n, at = 0; (n = ::pread(fd(), buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* file_;
};
#endif

}  // namespace zentiq::testing
