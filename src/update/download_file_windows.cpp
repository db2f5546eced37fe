// DownloadFile on Windows. The temporary file is open without sharing for
// as long as it is written, so no other process can open or delete it: a
// live download's file cannot be removed, an abandoned one (its process
// was killed, its handle closed) can. Commit() renames it over the target
// through its own handle, so the file is never unguarded in between.
#include "update/download_file.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "core/windows_text.h"

namespace zentiq {
namespace {

using windows::Narrow;
using windows::SystemText;
using windows::Widen;



std::unexpected<Error> SystemFailure(std::string_view operation, std::string_view path, DWORD error) {
  return Failf("{} {}: {}", operation, path, SystemText(error));
}

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

bool IsOpen(intptr_t value) { return value != -1 && AsHandle(value) != INVALID_HANDLE_VALUE; }

std::string Directory(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

DownloadFile::~DownloadFile() {
  if (!IsOpen(fd_)) return;
  if (!committed_) {
    // Marked for deletion through its own handle: gone once it closes.
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(AsHandle(fd_), FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(AsHandle(fd_));
}

Status DownloadFile::Open() {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = fmt::format("{}.{:08x}{:08x}.part", path_, random(), random());
    // CREATE_NEW: never write into a file that someone else put there.
    const HANDLE file = CreateFileW(Widen(candidate).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS || attempt == 10) return SystemFailure("open", candidate, error);
      continue;
    }
    fd_ = reinterpret_cast<intptr_t>(file);
    temporary_ = candidate;
    return {};
  }
}

uint64_t DownloadFile::Limit() {
  if (limit_known_) return limit_;
  limit_known_ = true;
  limit_ = max_bytes_;
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExW(Widen(Directory(path_)).c_str(), &available, nullptr, nullptr)) {
    const uint64_t half_free = available.QuadPart / 2;
    if (half_free < limit_) {
      limit_ = half_free;
      limit_by_space_ = true;
    }
  }
  return limit_;
}



Status DownloadFile::Append(std::string_view piece) {
  if (piece.size() > Limit() - written_) return Failf("the download is larger than {}", LimitText());
  if (!IsOpen(fd_)) {
    if (Status opened = Open(); !opened) return opened;
  }
  while (!piece.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(piece.size(), 1 << 20));
    if (!WriteFile(AsHandle(fd_), piece.data(), chunk, &written, nullptr)) {
      return SystemFailure("write", temporary_, GetLastError());
    }
    piece.remove_prefix(written);
    written_ += written;
  }
  return {};
}

Status DownloadFile::Commit() {
  if (!IsOpen(fd_)) {
    if (Status opened = Open(); !opened) return opened;
  }
  if (!FlushFileBuffers(AsHandle(fd_))) return SystemFailure("sync", temporary_, GetLastError());
  const std::wstring target = Widen(path_);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, target.data(), rename->FileNameLength);
  if (!SetFileInformationByHandle(AsHandle(fd_), FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
    return Failf("rename {} {}: {}", temporary_, path_, SystemText(GetLastError()));
  }
  committed_ = true;
  const HANDLE file = AsHandle(fd_);
  fd_ = -1;
  if (!CloseHandle(file)) return SystemFailure("close", path_, GetLastError());
  return {};
}

size_t LongestFileName(const std::string& /*folder*/) { return 255; }  // NTFS, FAT32 and exFAT alike

void DownloadFile::RemoveAbandonedParts(const std::string& directory, std::string_view prefix) {
  WIN32_FIND_DATAW found{};
  const std::string folder = directory.empty() ? "." : directory;
  const HANDLE search = FindFirstFileW(Widen(folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = Narrow(found.cFileName);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!name.starts_with(prefix) || !IsTemporaryName(name)) continue;
    // A live download holds its file open without sharing: this fails.
    DeleteFileW(Widen(folder + "\\" + name).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace zentiq
