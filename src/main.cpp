// Zentiq: extracts interconnector nominations from the RNP service, stores
// them in PostgreSQL and publishes them to WebSocket subscribers.
//
// Start-up: the command line fills the Config and reads the password; then
// the database is connected and its table made, the subscriber server runs
// in an error group, and once its queue is open every pipeline runs once
// and is scheduled on a cron runner. With a queue shared by several daemons
// (--queueurl), a firing runs only on the daemon that holds the pipeline
// lock in the database (PipelineLeadership). Main waits for a stop signal (SIGINT,
// SIGTERM, SIGHUP) or the end of the server. A signal stops the schedules,
// lets the runs in progress end (at most kStopGracePeriod), closes the
// server and ends the process with status 0. A server that could not start
// or stopped serving, like any fatal start-up error, ends it with one log
// line and status 1.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/service_command.h"
#include "app/service_manager.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "core/build_settings.h"
#include "core/err_group.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/process_exit.h"
#include "core/time.h"
#include "core/wait_group.h"
#include "etl/loading/nomination_store.h"
#include "etl/pipelines/pipeline_catalogue.h"
#include "etl/pipelines/pipeline_leadership.h"
#include "etl/pipelines/pipeline_metrics.h"
#include "queue/jetstream/jetstream_naming.h"
#include "queue/jetstream/jetstream_queue.h"
#include "queue/local/queue.h"
#include "server/message_server.h"
#include "scheduling/cron_runner.h"
#include "scheduling/runs_in_progress.h"
#include "update/update_service.h"
#include "update/version_check.h"

namespace {

// Ends the process through the logger's fatal path when `result` failed:
// `message` (which ends in ": ") immediately followed by the error's text.
template <typename T>
void ExitIfError(const zentiq::Result<T>& result, std::string_view message) {
  if (!result) zentiq::StandardLogger().Fatal(std::string(message) + result.error().message());
}

// The settings of the queue on the cluster that --queueurl names, with its
// credentials and TLS files read (before anything else is started, so that
// a bad file ends the start at once, the check mode included).
zentiq::JetStreamSettings ClusterSettings(const zentiq::Config& config) {
  using namespace zentiq;
  Result<std::vector<std::string>> servers = ParseQueueUrl(config.QueueUrl);
  ExitIfError(servers, "Error in --queueurl: ");
  JetStreamSettings cluster;
  const bool tls_urls = std::any_of(servers->begin(), servers->end(),
                                    [](const std::string& server) { return server.starts_with("tls://"); });
  Result<ClusterTls> tls = LoadClusterTls(tls_urls, config.QueueCa, config.QueueCert, config.QueueKey);
  ExitIfError(tls, "Error reading the queue's TLS files: ");
  cluster.tls = std::move(*tls);
  if (!config.QueueCreds.empty()) {
    Result<ClusterCredentials> credentials = LoadClusterCredentials(config.QueueCreds);
    ExitIfError(credentials, "Error reading the queue's credentials: ");
    cluster.credentials = std::move(*credentials);
  }
  cluster.servers = std::move(*servers);
  cluster.time_to_live_in_seconds = config.MessageTTL;
  return cluster;
}

// The queue that the subscriber server serves and the pipelines publish
// into: the local queue under the product name, cleaned once per time to
// live, or the queue on the cluster of `cluster`.
std::unique_ptr<zentiq::MessageQueue> MakeQueue(const zentiq::Context& ctx, const zentiq::Config& config,
                                                std::optional<zentiq::JetStreamSettings> cluster) {
  using namespace zentiq;
  const MessageTypeList messageTypes = std::make_shared<const std::vector<std::string>>(GetMessageTypes());
  if (!cluster) {
    // MessageTTL is at most kMaxMessageTTL, so the interval cannot overflow.
    const CleanupIntervalQueueOption cleanup(static_cast<int64_t>(config.MessageTTL) * kSecond);
    const TTLInSecondsQueueOption ttl(config.MessageTTL);
    Result<std::unique_ptr<Queue>> queue = NewQueue(ctx, config.ProductName, messageTypes, cleanup, ttl);
    ExitIfError(queue, "Error creating the queue: ");
    return std::move(*queue);
  }
  cluster->message_types = messageTypes;
  return std::make_unique<JetStreamQueue>(std::move(*cluster));
}

// How long a stop waits for the pipeline runs in progress; under systemd
// this stays below the unit's stop time limit (90 s by default).
constexpr zentiq::Duration kStopGracePeriod = 60 * zentiq::kSecond;

// An origin under the reserved top-level domain .invalid never resolves:
// the build's default, which stands for a real RNP API origin.
bool IsPlaceholderOrigin(std::string_view origin) {
  const size_t scheme_end = origin.find("://");
  std::string_view host = origin.substr(scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  host = host.substr(0, host.find_first_of(":/"));
  return host == "invalid" || host.ends_with(".invalid");
}

// The reason the server gave for ending, as the one fatal line says it.
std::string ServerFailure(const zentiq::MessageServer& msgServer, const zentiq::Error& error) {
  // The local queue's store refuses a second process on the same folder.
  if (!msgServer.opened_queue()) {
    std::string line = "error: queue: " + error.message();
    if (error.Is(zentiq::ErrorCode::kInUse)) line += " (is another zentiq running with this HOME?)";
    return line;
  }
  return "error: message server: " + error.message();
}

// The first line of a start: before the password prompt, so that the
// operator learns it before typing anything.
void WarnOfPlaceholderOrigin() {
  if (!IsPlaceholderOrigin(zentiq::build::RnpApiOrigin())) return;
  zentiq::Logf(
      "warning: the RNP API origin is the placeholder {}: no pipeline can fetch data; build with "
      "-DZENTIQ_RNP_API_ORIGIN=https://<RNP API host> (scripts/run takes it from the environment variable "
      "ZENTIQ_RNP_API_ORIGIN)",
      zentiq::build::RnpApiOrigin());
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

}  // namespace

// The program on the command line `args`: returns the exit status when it
// only showed help or judged the command line; otherwise ends the process
// itself (ExitProcessNow) once the daemon stops. A Windows service runs it
// on the service's thread (app/service_command.h).
static int RunProgram(const std::vector<std::string>& args) {
  using namespace zentiq;
  downloadUpdateIfAvailable = OfferUpdateIfAvailable;
  reportUpdateIfAvailable = ReportUpdateIfAvailable;
  announceStart = WarnOfPlaceholderOrigin;
  WaitGroup cliWaitGroup;
  ErrGroup group(Context::Background());
  Cli cli = GenerateCliApp(build::kVersion, build::AppServiceBaseUrl(), build::kProductName, cliWaitGroup);
  cliWaitGroup.Add(1);

  const Status ran = cli.App.Run(args);
  if (!ran && ran.error().Is(ErrorCode::kExit)) {
    std::cout.flush();
    std::cerr << ran.error().message() << '\n';
    std::cerr.flush();
    ExitProcessNow(ran.error().exit_status());
  }
  ExitIfError(ran, "Error running CLI App: ");
  if (cliWaitGroup.Count() != 0) return 0;  // only help was shown
  const Config& config = *cli.Config;
  std::optional<JetStreamSettings> cluster;
  if (!config.QueueUrl.empty()) cluster = ClusterSettings(config);
  if (config.QueueUrl.empty() &&
      !(config.QueueCreds.empty() && config.QueueCa.empty() && config.QueueCert.empty() && config.QueueKey.empty())) {
    StandardLogger().Fatal("Error in the queue flags: --queuecreds, --queueca, --queuecert and --queuekey need --queueurl");
  }
  Result<SubscriberSecurity> security = LoadSubscriberSecurity(config.TokenFile, config.TlsCert, config.TlsKey);
  ExitIfError(security, "Error reading the subscriber security files: ");
  if (config.CheckOnly) return 0;  // the command line is accepted; nothing else happens

  // From here on a stop signal ends the daemon in order; `stopping` ends
  // with the first one, or with the server.
  const Context stopping = Context::WithCancel(group.context());
  std::atomic<int> stopSignal{0};
  StopSignals stopSignals([&stopping, &stopSignal](int signal_number) {
    stopSignal = signal_number;
    stopping.Cancel();
  });

  // The periodic update check, every 12 hours; stopped after the runner.
  VersionCheck latestUpdateCheckTask(config.AppServiceBaseUrl, config.Version, config.ProductName);

  Result<std::shared_ptr<Database>> db = ConnectToDb(config);
  ExitIfError(db, "Error connecting to Database: ");
  ExitIfError(CreateAllRawTables(**db), "Error creating the Database tables: ");

  // With a queue shared by several daemons, the pipelines run on the one
  // that holds the pipeline lock in the database; a queue of its own means
  // this daemon runs every firing.
  std::unique_ptr<PipelineLeadership> leadership;
  if (config.QueueUrl.empty()) {
    PipelineLeadership::RunsAlone();
  } else {
    leadership = std::make_unique<PipelineLeadership>(*db);
  }

  const Context& ctx = group.context();
  const std::unique_ptr<MessageQueue> queue = MakeQueue(ctx, config, std::move(cluster));
  MessageServer msgServer;
  msgServer.SetSecurity(std::move(*security));
  msgServer.SetThreads(config.ServerThreads);
  group.Go([&msgServer, &queue, &config] { return msgServer.Start(config.ServerPort, *queue, config.ServerInterval); });

  // Pipelines publish into the server's queue: nothing runs before it is
  // open. Once it serves, every pipeline runs at once (a restart repairs
  // the window without waiting for the schedule) and then on its schedule.
  CronRunner runner;
  RunsInProgress runs;
  std::thread runnerLoop;
  if (msgServer.WaitUntilServing()) {
    NotifyReady();
    std::vector<std::function<void()>> jobs;
    for (auto& [name, d] : GetPipelines(*db, *queue, config.DaysInPast, config.DaysInFuture)) {
      PipelineRunReport::Declare(name);
      // A daemon that lost the lock in the middle of a run stops it before
      // its next publish: another daemon may run the same firing by then.
      if (leadership != nullptr) d.BeforePublish = [&leadership] { return leadership->StillLeads(); };
      std::function<void()> job = [copyOfD = d, ctx, stopping, &runs, &leadership] {
        // Counted before looking at the stop: a stop either sees this run
        // and waits for it, or came first and the run does not begin.
        const RunsInProgress::Run run = runs.Begin(copyOfD.Name);
        if (stopping.Done()) return;
        if (leadership != nullptr && !leadership->TryLead()) return;
        if (Status done = copyOfD.Run(ctx); !done) Logf("error: {}: {}", copyOfD.Name, done.error().message());
      };
      ExitIfError(runner.AddCron(d.CronPattern, Zone::Utc(), job), "Error scheduling the pipelines: ");
      jobs.push_back(std::move(job));
    }
    runnerLoop = std::thread([&runner] { runner.Start(); });
    if (!stopping.Done()) {
      for (const auto& job : jobs) std::thread(job).detach();
    }
  }

  stopping.Wait();
  const int signal_number = stopSignal.load();
  if (signal_number == 0) {
    // The server ended by itself: it could not open its queue or listen,
    // or it stopped serving. The group has its reason.
    runner.Stop();
    const Status served = group.Wait();
    StandardLogger().Fatal(ServerFailure(msgServer, served ? Error("message server ended") : served.error()));
  }

  NotifyStopping();
  runner.Stop();
  if (std::vector<std::string> names = runs.Names(); names.empty()) {
    Logf("received {}: stopping", StopSignals::SignalName(signal_number));
  } else {
    Logf("received {}: stopping after the pipeline runs in progress ({}), at most {} (a second signal ends at once)",
         StopSignals::SignalName(signal_number), JoinNames(names), FormatDuration(kStopGracePeriod));
    if (std::vector<std::string> cut = runs.WaitUntilNoneFor(kStopGracePeriod); !cut.empty()) {
      Logf("error: pipeline runs cut off after {}: {}", FormatDuration(kStopGracePeriod), JoinNames(cut));
    } else {
      Logf("every pipeline run in progress has ended");
    }
  }
  // Another daemon may take over the pipelines from its next firing.
  if (leadership != nullptr) leadership->Release();
  msgServer.Shutdown();
  (void)group.Wait();
  latestUpdateCheckTask.Stop();
  if (runnerLoop.joinable()) runnerLoop.join();
  Logf("stopped");

  // Runs cut off still use the server and the database, so no destructor
  // may run before the process ends.
  std::fflush(nullptr);
  ExitProcessNow(0);
}

int main(int argc, char** argv) {
  (void)zentiq::metrics::Default();  // its start time is the process's
  // A closed standard output or error must not end the daemon: writes to
  // them fail instead, and the logger notes it.
  zentiq::IgnoreBrokenPipes();
  zentiq::runProgram = RunProgram;
  return RunProgram(std::vector<std::string>(argv, argv + argc));
}
