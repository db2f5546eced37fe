// The Service Control Manager's side of Zentiq as a Windows service.
#include "app/windows_service.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/password_file.h"
#include "app/service_command.h"
#include "app/service_status.h"
#include "app/stop_signals.h"
#include "core/process_exit.h"
#include "core/windows_text.h"

namespace zentiq::windows_service {
namespace {

using windows::Narrow;
using windows::SystemText;
using windows::Widen;

const std::wstring kWideName = Widen(kName);

// Closes a service or manager handle.
struct ServiceHandle {
  explicit ServiceHandle(SC_HANDLE handle) : handle(handle) {}
  ~ServiceHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE handle;
};

Result<std::wstring> KnownFolder(REFKNOWNFOLDERID id, std::string_view what) {
  PWSTR folder = nullptr;
  const HRESULT found = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(found) || folder == nullptr) {
    if (folder != nullptr) CoTaskMemFree(folder);
    return Failf("the {} folder is unknown: {}", what, SystemText(static_cast<DWORD>(found)));
  }
  std::wstring path(folder);
  CoTaskMemFree(folder);
  return path;
}

Result<std::wstring> PasswordFolder() {
  Result<std::wstring> data = KnownFolder(FOLDERID_ProgramData, "ProgramData");
  if (!data) return data;
  return *data + L"\\" + kWideName;
}

Error ManagerError(std::string_view step) {
  const DWORD error = GetLastError();
  std::string text = fmt::format("{}: {}", step, SystemText(error));
  if (error == ERROR_ACCESS_DENIED) text += " (installing and removing a service needs an administrator's console)";
  return Error(text);
}

// The password folder: only the service, SYSTEM and Administrators may
// read what it holds (the ACL is inherited by the files made in it), as
// `install -d -m 0700 /etc/zentiq` does for systemd. One that exists is
// left as it is: its files are checked when the service reads them.
Result<bool> MakePasswordFolder(const std::wstring& folder) {
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;" + Widen(ServiceSid(kName)) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return Fail(ManagerError("the password folder's access control list"));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool made = CreateDirectoryW(folder.c_str(), &attributes) != FALSE;
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (!made && error != ERROR_ALREADY_EXISTS) {
    SetLastError(error);
    return Fail(ManagerError(fmt::format("making the folder {}", Narrow(folder.c_str()))));
  }
  return made;
}

Status Configure(SC_HANDLE service) {
  std::wstring description =
      L"RNP interconnector nominations to PostgreSQL and WebSocket subscribers (zentiq.exe service remove removes it)";
  SERVICE_DESCRIPTIONW about{description.data()};
  // Restarted 5 s after a failure, as Restart=always with RestartSec=5s;
  // the failure count is forgotten after a day.
  SC_ACTION restart[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = static_cast<DWORD>(std::size(restart));
  failure.lpsaActions = restart;
  // A stop with a non-zero status (a fatal start-up error) counts as a
  // failure too, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
  // Started once the system's start is over and the network is up, as
  // After=network-online.target.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  // At the system's shutdown, as long as the runs in progress may take
  // (the stop waits 60 s for them), rather than the few seconds services
  // get otherwise: as systemd's stop time limit of 90 s.
  SERVICE_PRESHUTDOWN_INFO preshutdown{90'000};
  const struct {
    DWORD level;
    void* info;
    const char* what;
  } settings[] = {{SERVICE_CONFIG_DESCRIPTION, &about, "description"},
                  {SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "restart after a failure"},
                  {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error, "restart after a failed start"},
                  {SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "delayed start"},
                  {SERVICE_CONFIG_SERVICE_SID_INFO, &sid, "service account"},
                  {SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "time to stop at the system's shutdown"}};
  for (const auto& setting : settings) {
    if (ChangeServiceConfig2W(service, setting.level, setting.info)) continue;
    // wine's manager lacks some settings; Windows has had them all since Vista.
    if (GetLastError() == ERROR_INVALID_LEVEL) {
      std::cout << "This system's Service Control Manager does not take the service's " << setting.what
                << ": left out.\n";
      continue;
    }
    return Fail(ManagerError(fmt::format("setting the service's {}", setting.what)));
  }
  return {};
}

// --- Running as the service -------------------------------------------------

std::mutex g_mutex;  // guards everything below
std::condition_variable g_changed;
SERVICE_STATUS_HANDLE g_handle = nullptr;
ServiceStatus g_status;
std::vector<std::string> g_run_flags;

void ReportLocked(const ServiceStatusFields& fields) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = fields.current_state;
  status.dwControlsAccepted = fields.controls_accepted;
  status.dwWin32ExitCode = fields.win32_exit_code;
  status.dwServiceSpecificExitCode = fields.service_specific_exit_code;
  status.dwCheckPoint = fields.check_point;
  status.dwWaitHint = fields.wait_hint;
  (void)SetServiceStatus(g_handle, &status);
  g_changed.notify_all();
}

// The process ends: the manager learns how (a failure starts its
// recovery, a 0 after a stop request does not).
void ReportExit(int status) {
  std::lock_guard lock(g_mutex);
  if (g_handle != nullptr) ReportLocked(g_status.Stopped(status));
}

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        std::lock_guard lock(g_mutex);
        ReportLocked(g_status.Stopping());
      }
      // The orderly stop of Ctrl+C on a console: runs in progress end,
      // every published day is stored.
      StopSignals::Deliver(control == SERVICE_CONTROL_STOP ? StopSignals::kServiceStop : StopSignals::kSystemShutdown);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(g_mutex);
      ReportLocked(g_status.fields());
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// While the service starts or stops, the next checkpoint now and then: the
// manager sees it is not stuck.
void TickWhilePending() {
  const auto interval = std::chrono::milliseconds(ServiceStatus::kTickMilliseconds);
  std::unique_lock lock(g_mutex);
  for (auto next = std::chrono::steady_clock::now() + interval;; next += interval) {
    while (std::chrono::steady_clock::now() < next) g_changed.wait_until(lock, next);  // reports wake it too
    if (const ServiceStatusFields* fields = g_status.Tick(); fields != nullptr) ReportLocked(*fields);
  }
}

// Standard output and error (the log lines and the confirmations) go to
// zentiq.log in the folder Zentiq of the service account's profile.
Status SendOutputToLog() {
  Result<std::wstring> profile = KnownFolder(FOLDERID_Profile, "profile");
  if (!profile) return Fail(profile.error());
  const std::wstring folder = *profile + L"\\" + kWideName;
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(ManagerError(fmt::format("making the folder {}", Narrow(folder.c_str()))));
  }
  const std::wstring path = folder + L"\\zentiq.log";
  const int fd = _wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return Failf("opening the log {}: {}", Narrow(path.c_str()), std::strerror(errno));
  if (_dup2(fd, 1) != 0 || _dup2(fd, 2) != 0) return Failf("sending the output to the log: {}", std::strerror(errno));
  _close(fd);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return {};
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  std::vector<std::string> flags;
  {
    std::lock_guard lock(g_mutex);
    g_handle = RegisterServiceCtrlHandlerExW(kWideName.c_str(), OnControl, nullptr);
    if (g_handle == nullptr) return;  // the dispatcher then returns, and Run fails
    ReportLocked(g_status.Start());
    flags = g_run_flags;
  }
  SetProcessExitHook(ReportExit);
  std::thread(TickWhilePending).detach();

  if (Status logged = SendOutputToLog(); !logged) ExitProcessNow(1);  // nowhere to say why but the exit status
  // The password file of the service's folder, unless the service's
  // environment names another.
  if (!PasswordFileFromEnvironment()) {
    if (Result<std::wstring> folder = PasswordFolder(); folder) {
      _wputenv_s(Widen(kPasswordFileVariable).c_str(), (*folder + L"\\db-password").c_str());
    }
  }
  std::vector<std::string> args = {ThisProgram(), "run"};
  args.insert(args.end(), flags.begin(), flags.end());
  ExitProcessNow(runProgram ? runProgram(args) : 1);
}

}  // namespace

std::string ThisProgram() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  if (length == 0 || length >= std::size(path)) return "zentiq.exe";
  return Narrow(path);
}

Status Install(const std::vector<std::string>& run_flags) {
  std::vector<std::string> command = {ThisProgram(), "service", "run"};
  command.insert(command.end(), run_flags.begin(), run_flags.end());
  const std::string command_line = WindowsCommandLine(command);
  Result<std::wstring> password_folder = PasswordFolder();
  if (!password_folder) return Fail(password_folder.error());

  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (manager.handle == nullptr) return Fail(ManagerError("opening the Service Control Manager"));
  // Asked first: not every manager refuses a second service of the name.
  if (ServiceHandle existing(OpenServiceW(manager.handle, kWideName.c_str(), SERVICE_QUERY_STATUS));
      existing.handle != nullptr) {
    return Failf("the service {} is installed already: remove it first (zentiq.exe service remove)", kName);
  }
  const std::wstring account = L"NT SERVICE\\" + kWideName;
  ServiceHandle service(CreateServiceW(manager.handle, kWideName.c_str(), kWideName.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       Widen(command_line).c_str(), nullptr, nullptr, nullptr, account.c_str(),
                                       nullptr));
  if (service.handle == nullptr) {
    if (GetLastError() == ERROR_SERVICE_EXISTS) {
      return Failf("the service {} is installed already: remove it first (zentiq.exe service remove)", kName);
    }
    return Fail(ManagerError(fmt::format("installing the service {}", kName)));
  }
  if (Status configured = Configure(service.handle); !configured) {
    (void)DeleteService(service.handle);
    return configured;
  }
  Result<bool> made = MakePasswordFolder(*password_folder);
  if (!made) {
    (void)DeleteService(service.handle);
    return Fail(made.error());
  }

  const std::string folder = Narrow(password_folder->c_str());
  std::cout << "The service " << kName << " is installed; it runs\n   " << command_line << "\nas the account "
            << Narrow(account.c_str()) << ", started with Windows and restarted 5 s after a failure.\n"
            << (*made ? "Made " : "Kept ") << folder
            << (*made ? ", which only the service, SYSTEM and Administrators may read.\n" : ".\n")
            << "Next: put the database password into " << folder << "\\db-password (one line), then\n"
            << "   sc start " << kName << "\n"
            << "Its log: Zentiq\\zentiq.log in the service's profile folder "
               "(C:\\Windows\\ServiceProfiles\\" << kName << "), beside its queue.\n";
  return {};
}

Status Remove() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return Fail(ManagerError("opening the Service Control Manager"));
  ServiceHandle service(OpenServiceW(manager.handle, kWideName.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service.handle == nullptr) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return Failf("the service {} is not installed", kName);
    return Fail(ManagerError(fmt::format("opening the service {}", kName)));
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.handle, &status)) return Fail(ManagerError("asking the service's state"));
  if (status.dwCurrentState != SERVICE_STOPPED) {
    std::cout << "Stopping the service " << kName << " (the runs in progress end first) ..." << std::endl;
    if (status.dwCurrentState != SERVICE_STOP_PENDING && !ControlService(service.handle, SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return Fail(ManagerError(fmt::format("stopping the service {}", kName)));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kStopWait);
    while (status.dwCurrentState != SERVICE_STOPPED) {
      if (std::chrono::steady_clock::now() > deadline) {
        return Failf("the service {} did not stop within {}: it stays installed", kName, FormatDuration(kStopWait));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (!QueryServiceStatus(service.handle, &status)) return Fail(ManagerError("asking the service's state"));
    }
  }
  if (!DeleteService(service.handle)) return Fail(ManagerError(fmt::format("removing the service {}", kName)));
  Result<std::wstring> folder = PasswordFolder();
  std::cout << "The service " << kName << " is removed. Its password folder"
            << (folder ? " " + Narrow(folder->c_str()) : std::string()) << " and its queue stay.\n";
  return {};
}

Status Run(const std::vector<std::string>& run_flags) {
  {
    std::lock_guard lock(g_mutex);
    g_run_flags = run_flags;
  }
  std::wstring name = kWideName;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return Failf("service run is what the Service Control Manager starts (sc start {}); in a console, use run",
                   kName);
    }
    return Fail(ManagerError("connecting to the Service Control Manager"));
  }
  // The dispatcher returns once the service reported STOPPED, which
  // ServiceMain does just before it ends the process: wait for that.
  std::unique_lock lock(g_mutex);
  if (g_handle == nullptr) return Fail("the service could not register its control handler");
  for (;;) g_changed.wait(lock);
}

void ReportRunning() {
  std::lock_guard lock(g_mutex);
  if (g_handle != nullptr) ReportLocked(g_status.Ready());
}

void ReportStopping() {
  std::lock_guard lock(g_mutex);
  if (g_handle != nullptr) ReportLocked(g_status.Stopping());
}

}  // namespace zentiq::windows_service
