// The cache's maintenance task: every renew-check interval it looks for
// managed certificates due for renewal and queues their renewals as jobs.
#include <algorithm>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lib/async/timer.h"
#include "lib/base/format.h"
#include "lib/time/clock.h"
#include "morvane/async.h"
#include "morvane/cache.h"
#include "morvane/config.h"

namespace ferni::morvane {

namespace log = lib::log;

namespace {
// Failures are counted over the whole life of the task, not in a row. Runs 0 to 9 may each fail
// and be followed by another; a failure of run 10, the eleventh, is thrown to whoever awaits the
// task.
constexpr int kMaxMaintenanceRestarts = 10;
}  // namespace

Task<void> Cache::maintainAssets() {
  // The task keeps its cache alive until Stop.
  std::shared_ptr<Cache> self = self_.lock();
  // Sets the event on every way out, exceptions included. It is declared after self and so
  // destroyed before it, which keeps the cache that owns done_ alive during Set.
  struct Done {
    lib::async::Event& done;
    ~Done() { done.Set(); }
  } done{done_};
  const log::Logger logger =
      logger_.Named("maintenance").With(log::String("cache", lib::Sprintf("%p", static_cast<const void*>(this))));

  for (int restarts = 0;; restarts++) {
    // Each run gets its own context under stop_ctx_, so a failed run can be cancelled without
    // stopping the cache.
    auto [run_ctx, cancel_run] = lib::async::WithCancel(stop_ctx_);
    std::exception_ptr failure;
    try {
      lib::async::Ticker renew_tick(renewCheckInterval().ToChrono());
      logger.Info("started background certificate maintenance");
      // The loop ends quietly once Next reports an error; failure then stays null and the outer
      // loop breaks. An error from a renewal pass is only logged, and the next tick tries again.
      while (!co_await renew_tick.Next(run_ctx)) {
        if (Error err = co_await RenewManagedCertificates(run_ctx))
          logger.Error("renewing managed certificates", log::Err(err));
      }
    } catch (const boost::system::system_error& e) {
      // The runtime cancelled the task: it ends here.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = std::current_exception();
      logger.Error("panic", log::String("error", e.what()));
    } catch (const std::exception& e) {
      failure = std::current_exception();
      logger.Error("panic", log::String("error", e.what()));
    }
    // Renewal jobs queued in this run captured its context, so they are cancelled along with it
    // before a restart.
    cancel_run();
    if (!failure) break;
    if (restarts >= kMaxMaintenanceRestarts) std::rethrow_exception(failure);
  }
  logger.Info("stopped background certificate maintenance");
}

// Sorts the cached certificates into three lists first and acts on them afterwards. A problem with
// one certificate is logged and the scan goes on, so the returned Error is empty even when some of
// them failed.
Task<Error> Cache::RenewManagedCertificates(Ctx ctx) {
  const log::Logger logger = logger_.Named("maintenance");
  struct Due {
    std::shared_ptr<Config> cfg;
    Certificate cert;
  };
  std::vector<Due> renew, reload;
  std::vector<std::string> remove;

  for (Certificate& cert : getAllCerts()) {
    if (!cert.managed) continue;
    // A renewal is keyed by the first name, and queueRenewalTask calls Names.front(), which must
    // not happen on an empty list.
    if (cert.Names.empty()) {
      logger.Warn("certificate has no names; removing from cache", log::String("cert_key", cert.hash));
      remove.push_back(cert.hash);
      continue;
    }
    Result<std::shared_ptr<Config>> cfg = getConfig(cert);
    if (!cfg) {
      logger.Error("unable to get configuration to manage certificate; unable to renew",
                   log::Strings("identifiers", cert.Names), log::Err(cfg.error()));
      continue;
    }
    // The cached leaf is checked first, so storage is read only for certificates that look due.
    if (!(*cfg)->certNeedsRenewal(cert.Leaf(), true)) continue;
    Result<bool> stored_needs = co_await (*cfg)->managedCertInStorageNeedsRenewal(ctx, cert);
    if (!stored_needs) {
      logger.Warn("error while checking if stored certificate is also expiring soon",
                  log::Strings("identifiers", cert.Names), log::Err(stored_needs.error()));
    }
    Due due{std::move(*cfg), std::move(cert)};
    // Another instance sharing the storage may have renewed already, and then loading its result
    // is enough. If the check itself failed, the certificate goes to renewal, where renewOnce
    // looks at storage again under the lock. A hash already on the renew list is not added twice.
    if (stored_needs && !*stored_needs) {
      reload.push_back(std::move(due));
    } else if (std::none_of(renew.begin(), renew.end(), [&](const Due& d) { return d.cert.hash == due.cert.hash; })) {
      renew.push_back(std::move(due));
    }
  }

  for (Due& due : reload) {
    logger.Info("certificate expires soon, but is already renewed in storage; reloading stored certificate",
                log::Strings("identifiers", due.cert.Names),
                log::Duration("remaining", due.cert.ExpiresAt().Sub(lib::Now())));
    Result<Certificate> reloaded = co_await due.cfg->reloadManagedCertificate(ctx, due.cert);
    if (!reloaded)
      logger.Error("loading renewed certificate", log::Strings("identifiers", due.cert.Names),
                   log::Err(reloaded.error()));
  }
  // Reloads were awaited one by one above, while renewals are only queued here, so a slow issuer
  // does not hold up the pass.
  for (Due& due : renew) queueRenewalTask(ctx, std::move(due.cfg), std::move(due.cert));
  Remove(remove);
  co_return Error();
}

void Cache::queueRenewalTask(Ctx ctx, std::shared_ptr<Config> cfg, Certificate cert) {
  const log::Logger logger = logger_.Named("maintenance");
  logger.Info("certificate expires soon; queuing for renewal", log::Strings("identifiers", cert.Names),
              log::Duration("remaining", cert.ExpiresAt().Sub(lib::Now())));
  const std::string name = cert.Names.front();
  const log::Logger job_logger = cfg->logger();
  // The job can outlive this call, so everything is captured by value. The coroutine reads its
  // captures from the closure object, which therefore has to live until the job ends.
  submitJob(runtime(), job_logger, "renew_" + name, [ctx, cfg, cert, logger, name]() -> Task<Error> {
    logger.Info("attempting certificate renewal", log::Strings("identifiers", cert.Names),
                log::Duration("remaining", cert.ExpiresAt().Sub(lib::Now())));
    // The flags mean not forced, no retry loop inside renewCert, and not interactive.
    if (Error err = co_await cfg->renewCert(ctx, name, false, false, false))
      co_return lib::Errorf("%v %v", cert.Names, err);
    Result<Certificate> reloaded = co_await cfg->reloadManagedCertificate(ctx, cert);
    // The renewal itself has succeeded by now, so a failed reload is marked as not worth running
    // the whole job again.
    if (!reloaded) co_return ErrNoRetry(lib::Errorf("%v %v", cert.Names, reloaded.error()));
    co_return Error();
  });
}

}  // namespace ferni::morvane
