// Zentiq: extracts interconnector nominations from the RNP service, stores
// them in PostgreSQL and publishes them to WebSocket subscribers.
//
// Start-up: the command line fills the Config and reads the password; then
// the database is connected and its table made, the subscriber server runs
// in an error group, and once its queue is open the four pipelines are
// scheduled on a cron runner. Main waits until the server ends, stops the
// schedules and ends the process with status 0. Fatal start-up errors end
// it with one log line and status 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/service_manager.h"
#include "core/build_settings.h"
#include "core/err_group.h"
#include "core/logger.h"
#include "core/time.h"
#include "core/wait_group.h"
#include "etl/nomination_store.h"
#include "etl/pipeline_catalogue.h"
#include "messaging/message_server.h"
#include "messaging/queue.h"
#include "scheduling/cron_runner.h"
#include "update/update_service.h"
#include "update/version_check.h"

namespace {

// Ends the process through the logger's fatal path when `result` failed:
// `message` (which ends in ": ") immediately followed by the error's text.
template <typename T>
void ExitIfError(const zentiq::Result<T>& result, std::string_view message) {
  if (!result) zentiq::StandardLogger().Fatal(std::string(message) + result.error().message());
}

// Runs the subscriber server until it ends: the queue under the product
// name with the four message types, cleaned once per time to live.
zentiq::Status StartMessageServer(zentiq::MessageServer& msgServer, const zentiq::Context& ctx,
                                  const zentiq::Config& config, zentiq::SubscriberSecurity security) {
  using namespace zentiq;
  msgServer.SetSecurity(std::move(security));
  const MessageTypeList messageTypes = std::make_shared<const std::vector<std::string>>(GetMessageTypes());
  // MessageTTL is at most kMaxMessageTTL, so the interval cannot overflow.
  const CleanupIntervalQueueOption cleanup(static_cast<int64_t>(config.MessageTTL) * kSecond);
  const TTLInSecondsQueueOption ttl(config.MessageTTL);
  const QueueOption* const options[] = {&cleanup, &ttl};
  return msgServer.Start(ctx, config.ServerPort, config.ProductName, messageTypes, config.ServerInterval, options);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zentiq;

  downloadUpdateIfAvailable = OfferUpdateIfAvailable;
  reportUpdateIfAvailable = ReportUpdateIfAvailable;
  WaitGroup cliWaitGroup;
  ErrGroup group(Context::Background());
  Cli cli = GenerateCliApp(build::kVersion, build::AppServiceBaseUrl(), build::kProductName, cliWaitGroup);
  cliWaitGroup.Add(1);

  const Status ran = cli.App.Run(std::vector<std::string>(argv, argv + argc));
  if (!ran && ran.error().Is(ErrorCode::kExit)) {
    std::cout.flush();
    std::cerr << ran.error().message() << '\n';
    std::cerr.flush();
    std::_Exit(ran.error().exit_status());
  }
  ExitIfError(ran, "Error running CLI App: ");
  if (cliWaitGroup.Count() != 0) return 0;  // only help was shown
  const Config& config = *cli.Config;
  Result<SubscriberSecurity> security = LoadSubscriberSecurity(config.TokenFile, config.TlsCert, config.TlsKey);
  ExitIfError(security, "Error reading the subscriber security files: ");

  // The periodic update check, every 12 hours; stopped after the runner.
  VersionCheck latestUpdateCheckTask(config.AppServiceBaseUrl, config.Version, config.ProductName);

  Result<std::shared_ptr<Database>> db = ConnectToDb(config);
  ExitIfError(db, "Error connecting to Database: ");
  ExitIfError(CreateAllRawTables(**db), "Error creating the Database tables: ");

  MessageServer msgServer;
  const Context& ctx = group.context();
  group.Go([&msgServer, &ctx, &config, &security] {
    return StartMessageServer(msgServer, ctx, config, std::move(*security));
  });

  // Pipelines publish into the server's queue: nothing is scheduled before
  // it is open. When the server could not start, main goes straight on to
  // the shutdown.
  CronRunner runner;
  std::thread runnerLoop;
  if (msgServer.WaitUntilServing()) {
    NotifyReady();
    for (const auto& [name, d] : GetPipelines(*db, msgServer, config.DaysInPast, config.DaysInFuture)) {
      const Status added = runner.AddCron(d.CronPattern, Zone::Utc(), [copyOfD = d, ctx] {
        if (Status done = copyOfD.Run(ctx); !done) Logf("error: {}: {}", copyOfD.Name, done.error().message());
      });
      ExitIfError(added, "Error scheduling the pipelines: ");
    }
    runnerLoop = std::thread([&runner] { runner.Start(); });
  }

  (void)group.Wait();  // returns once the server has ended; its error is not reported
  NotifyStopping();

  runner.Stop();
  latestUpdateCheckTask.Stop();
  if (runnerLoop.joinable()) runnerLoop.join();

  // Pipeline runs still in progress end with the process; they use the
  // server and the database, so no destructor may run before.
  std::fflush(nullptr);
  std::_Exit(0);
}
