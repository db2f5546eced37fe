// A log written to a temporary file, for code that logs to a file
// descriptor: pass fd(), then read everything written with Text().
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace zentiq::testing {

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

}  // namespace zentiq::testing
