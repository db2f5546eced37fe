/*
 * Counts the bytes that a wrapped sink accepts and writes progress lines from them. Append
 * forwards a piece first, so a refused one is neither counted nor shown, then calls Show when
 * enough time has passed. Show builds the text through Line and records what it drew and when;
 * Finish uses that record to decide whether a last line is due, so it belongs after the last
 * Append.
 */
#include "update/download_progress.h"

#include <algorithm>

#include <fmt/format.h>

namespace zentiq {
namespace {

std::string Size(double bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
  if (bytes < 1024) return fmt::format("{:.0f} B", bytes);
  size_t unit = 0;
  bytes /= 1024;
  // Stops at the last unit, so 2 TiB reads "2048.0 GiB".
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

}  // namespace

DownloadProgress::DownloadProgress(http::BodySink& inner, bool on_terminal,
                                   std::function<void(std::string_view)> write,
                                   std::function<Clock::time_point()> now)
    : inner_(inner), on_terminal_(on_terminal), write_(std::move(write)), now_(std::move(now)) {}

std::string DownloadProgress::Line(uint64_t received, int64_t total, double bytes_per_second) {
  std::string line = "Received " + Size(static_cast<double>(received));
  if (total >= 0) {
    // A total of zero must not reach the division. The figure stays at 100 when more arrives than
    // was announced, and integer division rounds down: 999 of 1000 gives 99.
    const uint64_t percent = total == 0 ? 100 : std::min<uint64_t>(100, received * 100 / static_cast<uint64_t>(total));
    line += fmt::format(" of {} ({}%)", Size(static_cast<double>(total)), percent);
  }
  return line + ", " + Size(bytes_per_second) + "/s";
}

Status DownloadProgress::Announce(int64_t length) {
  total_ = length;
  return inner_.Announce(length);
}

Status DownloadProgress::Append(std::string_view piece) {
  if (Status appended = inner_.Append(piece); !appended) return appended;
  const Clock::time_point now = now_();
  // An empty piece leaves the count at zero, so the start time is set again until a byte arrives.
  if (received_ == 0) first_byte_ = now;
  received_ += piece.size();
  if (!shown_ || now - last_shown_ >= (on_terminal_ ? kTerminalRedraw : kPlainLineInterval)) Show(now);
  return {};
}

void DownloadProgress::Finish() {
  if (finished_) return;
  finished_ = true;
  if (received_ == 0) return;
  if (shown_received_ != received_) Show(now_());
  if (on_terminal_) write_("\n");
}

void DownloadProgress::Show(Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - first_byte_;
  const double rate = elapsed.count() > 0 ? static_cast<double>(received_) / elapsed.count() : 0;
  std::string line = Line(received_, total_, rate);
  shown_ = true;
  shown_received_ = received_;
  last_shown_ = now;
  if (!on_terminal_) {
    write_(line + "\n");
    return;
  }
  const size_t width = line.size();
  // Blanks cover the tail of a longer previous line: 37 characters after 40 get 3.
  if (width < last_width_) line.append(last_width_ - width, ' ');
  last_width_ = width;
  write_("\r" + line);
}

}  // namespace zentiq
