#include "api/server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "api/all_nodes_view.h"
#include "api/api_util.h"
#include "api/auto_update.h"
#include "api/block_receive_routes.h"
#include "api/bond_routes.h"
#include "api/chain_view_routes.h"
#include "api/credit_routes.h"
#include "api/dashboard_poll.h"
#include "api/did_routes.h"
#include "api/equivocation_routes.h"
#include "api/gate.h"
#include "api/governance_routes.h"
#include "api/graceful_restart.h"
#include "api/ledger_routes.h"
#include "api/light_routes.h"
#include "api/light_wallets.h"
#include "api/live_feed.h"
#include "api/log_routes.h"
#include "api/metrics_route.h"
#include "api/network_routes.h"
#include "api/node_backup_routes.h"
#include "api/node_routes.h"
#include "api/paths.h"
#include "api/pos_history.h"
#include "api/profiling_routes.h"
#include "api/program_file_routes.h"
#include "api/rate_limiter.h"
#include "api/resync_routes.h"
#include "api/routes.h"
#include "api/snapshot_routes.h"
#include "api/spv_routes.h"
#include "api/totmann_routes.h"
#include "api/update_routes.h"
#include "api/validator_routes.h"
#include "api/wallet_lock.h"
#include "api/wallet_routes.h"
#include "api/wallet_send.h"
#include "api/websocket_session.h"
#include "config/env.h"
#include "config/version.h"
#include "core/security/kdf.h"
#include "lightclient/remote_client.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/manager_services.h"
#include "node/update/update_service.h"
#include "ruriro/tasks.h"
#include "util/console.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/random.h"
#include "util/sync.h"
#include "watchdog/guards.h"

namespace zovuduv::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// Bodies of refused requests up to this size are read and dropped to keep the connection.
constexpr uint64_t kDrainLimit = 64 * 1024;

constexpr std::string_view kRateLimited =
    R"({"error":"Zu viele Anfragen — bitte kurz warten","code":"rate_limited"})";
constexpr std::string_view kOriginForbidden =
    R"({"error":"Anfrage von fremder Herkunft abgelehnt","code":"origin_forbidden"})";

// Whether the client closed or reset the connection, seen without reading from it: a peek
// finds the end of the stream or an error. Runs while the session waits for its handler, so
// nothing else reads the socket meanwhile.
bool PeerClosed(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void AddCORS(Response& res) {
  res.SetHeader("Access-Control-Allow-Origin", "*");
  res.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization, X-API-Key");
}

// One pause of a polling loop.
void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// A bounded set of worker threads of their own (the password lane); jobs queue in arrival
// order. The queue holds at most one job per open connection, so the connection limit bounds it.
//
// Waking a sleeping worker costs more than most handlers, so a job is handed over without one
// where it can be: up to two idle workers poll the queue for a short while before they sleep,
// and a job that finds no polling worker does not wake one at once. Instead a check is queued
// behind the io work at hand (`defer`); when it runs and the job still waits with nobody
// polling (the busy workers are still busy, perhaps blocked), it wakes one sleeper. So a
// blocking handler delays a waiting job by one turn of the io loop at most, and a burst of
// short ones is taken by the workers already awake.
class HandlerPool {
 public:
  // `defer` runs a function soon on another thread's turn (the io context); null: jobs wake a
  // sleeper at once.
  void Start(int threads, ruriro::TaskGroup* tasks,
             std::function<void(std::function<void()>)> defer,
             std::string_view name = "api-handler") {
    defer_ = std::move(defer);
    for (int i = 0; i < threads; ++i) {
      tasks->StartTask([this] { Work(); }, name);
    }
  }
  void Submit(std::function<void()> job) ZV_EXCLUDES(mu_) {
    bool wake = false;
    bool check = false;
    {
      util::MutexLock lock(&mu_);
      jobs_.push_back(std::move(job));
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      if (sleeping_ > 0 && looking_ == 0) {
        if (!defer_) {
          wake = true;
        } else if (!check_queued_) {
          check_queued_ = check = true;
        }
      }
    }
    if (wake) cv_.notify_one();
    if (check) defer_([this] { WakeIfWaiting(); });
  }
  size_t queued() const { return queued_.load(std::memory_order_relaxed); }
  // Runs what is queued, then ends the workers.
  void Stop() ZV_EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      stop_ = true;
    }
    stop_seen_.store(true, std::memory_order_relaxed);
    cv_.notify_all();
  }

 private:
  // How often an idle worker polls the queue before it sleeps: some tens of microseconds,
  // less than one wake-up of a sleeping thread costs.
  static constexpr int kLookRounds = 2000;
  static constexpr size_t kLookers = 2;

  void WakeIfWaiting() ZV_EXCLUDES(mu_) {
    bool wake;
    {
      util::MutexLock lock(&mu_);
      check_queued_ = false;
      wake = !jobs_.empty() && looking_ == 0 && sleeping_ > 0;
    }
    if (wake) cv_.notify_one();
  }

  void Work() ZV_EXCLUDES(mu_) {
    util::UniqueLock lock(&mu_);
    while (true) {
      if (jobs_.empty() && !stop_ && looking_ < kLookers) {
        ++looking_;
        lock.Unlock();
        for (int i = 0; i < kLookRounds; ++i) {
          if (queued_.load(std::memory_order_relaxed) != 0 ||
              stop_seen_.load(std::memory_order_relaxed)) {
            break;
          }
          Relax();
        }
        lock.Lock();
        --looking_;
      }
      if (jobs_.empty() && !stop_) {
        ++sleeping_;
        while (jobs_.empty() && !stop_) cv_.wait(lock.native());
        --sleeping_;
      }
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      // What is left has nobody to take it while this one runs.
      const bool wake = !jobs_.empty() && looking_ == 0 && sleeping_ > 0;
      lock.Unlock();
      if (wake) cv_.notify_one();
      job();
      lock.Lock();
    }
  }

  std::function<void(std::function<void()>)> defer_;  // set before the workers start
  util::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ ZV_GUARDED_BY(mu_);
  bool stop_ ZV_GUARDED_BY(mu_) = false;
  size_t looking_ ZV_GUARDED_BY(mu_) = 0;   // workers polling for a job
  size_t sleeping_ ZV_GUARDED_BY(mu_) = 0;  // workers waiting on cv_
  bool check_queued_ ZV_GUARDED_BY(mu_) = false;
  // Read without the lock by the polling workers.
  std::atomic<size_t> queued_{0};
  std::atomic<bool> stop_seen_{false};
};

// The handler pool without threads of its own: at most `slots` handlers that may block run at
// once, each on a thread of the io context, which has that many threads beyond the io threads.
// However many of them block, the io threads' number stays free for reading, the limiter, the
// gate and the routes that run there.
//
// A request takes a slot and runs its handler at once on the thread that read it: no hand-over
// to another thread and no wake-up, before or after. When every slot is taken, jobs queue in
// arrival order and a handler that ends hands its slot straight to the first of them, which
// then runs on another thread of the context. The queue holds at most one job per open
// connection (and per streamed answer or feed frame in progress), so the connection limit
// bounds it.
class HandlerSlots {
 public:
  // `post` runs a function on a thread of the io context.
  // Before the io context's threads start and before any Submit.
  void Start(int slots, std::function<void(std::function<void()>)> post) ZV_EXCLUDES(mu_) {
    post_ = std::move(post);
    util::MutexLock lock(&mu_);
    max_ = std::max(1, slots);
  }
  // Takes a slot for a job run by the caller, a thread of the io context; false when all are
  // taken or jobs wait for one.
  bool TryEnter() ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    if (in_use_ >= max_ || !jobs_.empty()) return false;
    ++in_use_;
    return true;
  }
  // Gives a slot back: to the first waiting job, or free.
  void Leave() ZV_EXCLUDES(mu_) {
    std::function<void()> next;
    {
      util::MutexLock lock(&mu_);
      if (jobs_.empty()) {
        --in_use_;
        return;
      }
      next = std::move(jobs_.front());
      jobs_.pop_front();
    }
    RunInSlot(std::move(next));
  }
  // Runs `job` on a thread of the io context under a slot, as soon as one is free.
  void Submit(std::function<void()> job) ZV_EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      if (in_use_ >= max_ || !jobs_.empty()) {
        jobs_.push_back(std::move(job));
        return;
      }
      ++in_use_;
    }
    RunInSlot(std::move(job));
  }
  // Drops the waiting jobs; after the io context's threads have ended, so nothing runs them.
  void Stop() ZV_EXCLUDES(mu_) {
    std::deque<std::function<void()>> dropped;
    {
      util::MutexLock lock(&mu_);
      dropped.swap(jobs_);
    }
  }

 private:
  // `job` holds a slot already.
  void RunInSlot(std::function<void()> job) {
    post_([this, job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        logging::Error(logging::kCatAPI, kServerComponent, "PANIC in Handler-Job: %v", e.what());
      } catch (...) {
        logging::Error(logging::kCatAPI, kServerComponent, "PANIC in Handler-Job: %v",
                       "unbekannter Fehler");
      }
      Leave();
    });
  }

  std::function<void(std::function<void()>)> post_;  // set before any use
  util::Mutex mu_;
  int max_ ZV_GUARDED_BY(mu_) = 1;
  int in_use_ ZV_GUARDED_BY(mu_) = 0;
  std::deque<std::function<void()>> jobs_ ZV_GUARDED_BY(mu_);
};

// A job started on a handler pool whose end is awaited later, so the connection can do its own
// work (write the piece before) meanwhile. The job finishes even if nobody awaits it.
class PoolWork {
 public:
  static std::shared_ptr<PoolWork> Start(HandlerSlots* pool, std::function<void()> job) {
    auto work = std::make_shared<PoolWork>();
    pool->Submit([work, job = std::move(job)] {
      job();
      std::function<void()> resume;
      {
        util::MutexLock lock(&work->mu_);
        work->done_ = true;
        resume = std::move(work->resume_);
      }
      if (resume) resume();
    });
    return work;
  }

  // Resumes the caller on its own executor once the job has returned.
  auto Wait() {
    return net::async_initiate<decltype(net::use_awaitable), void()>(
        [this](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [h] {
            auto ex = net::get_associated_executor(*h);
            net::post(ex, [h]() mutable { std::move (*h)(); });
          };
          {
            util::MutexLock lock(&mu_);
            if (!done_) {
              resume_ = std::move(resume);
              return;
            }
          }
          resume();
        },
        net::use_awaitable);
  }

 private:
  util::Mutex mu_;
  bool done_ ZV_GUARDED_BY(mu_) = false;
  std::function<void()> resume_ ZV_GUARDED_BY(mu_);  // set by a waiter that came first
};

// Answers held back on the clock: one thread sleeps until the earliest due time and then runs
// the due completions (which post back to their connections). After Stop, everything pending
// and everything added later runs at once, so shutdown never waits for a pause.
class DelayQueue {
 public:
  explicit DelayQueue(util::Clock* clock) : clock_(clock) {}
  void Start(ruriro::TaskGroup* tasks) {
    tasks->StartTask([this] { Run(); }, "api-answer-delay");
  }
  void Add(util::Nanos d, std::function<void()> fire) ZV_EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      if (!stopped_) {
        pending_.emplace(clock_->MonotonicNow() + d, std::move(fire));
        ++version_;
        fire = nullptr;
      }
    }
    if (fire) {
      fire();
    } else {
      cv_.notify_all();
    }
  }
  size_t pending() const ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    return pending_.size();
  }
  void Stop() ZV_EXCLUDES(mu_) {
    std::multimap<util::MonoTime, std::function<void()>> due;
    {
      util::MutexLock lock(&mu_);
      stopped_ = true;
      due.swap(pending_);
    }
    cv_.notify_all();
    for (auto& [t, fire] : due) fire();
  }

 private:
  void Run() ZV_EXCLUDES(mu_) {
    util::UniqueLock lock(&mu_);
    while (!stopped_) {
      if (pending_.empty()) {
        cv_.wait(lock.native());
        continue;
      }
      const uint64_t seen = version_;
      clock_->WaitUntil(lock.native(), cv_, pending_.begin()->first,
                        [&]()
                            ZV_NO_THREAD_SAFETY_ANALYSIS { return stopped_ || version_ != seen; });
      std::vector<std::function<void()>> due;
      const util::MonoTime now = clock_->MonotonicNow();
      while (!pending_.empty() && pending_.begin()->first <= now) {
        due.push_back(std::move(pending_.begin()->second));
        pending_.erase(pending_.begin());
      }
      if (due.empty()) continue;
      lock.Unlock();
      for (auto& fire : due) fire();
      lock.Lock();
    }
  }

  util::Clock* const clock_;
  mutable util::Mutex mu_;
  std::condition_variable cv_;
  std::multimap<util::MonoTime, std::function<void()>> pending_ ZV_GUARDED_BY(mu_);
  uint64_t version_ ZV_GUARDED_BY(mu_) = 0;
  bool stopped_ ZV_GUARDED_BY(mu_) = false;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection when it waits for a request; otherwise it closes after the answer
  // in progress. With `force`, closes at once. Posted to the connection's own strand.
  virtual void Close(bool force) = 0;

  // Set once the headers of its first request are in: from then on it is a client's, not a
  // slot held by someone who never finishes.
  std::atomic<bool> headers_seen{false};
  // Closed to make room; not to be picked again.
  std::atomic<bool> evicted{false};
};

template <class Stream>
class SessionState;

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerOptions options);
  ~Impl();

  void Handle(Route route) { router_.Handle(std::move(route)); }
  util::Result<> Listen();
  // The manager's notification broadcast and update hooks.
  void InstallManagerRelayHooks();
  util::Result<> Serve();
  void GracefulShutdown();
  void GracefulRestart(const std::string& reason);
  int port() const { return bound_port_.load(); }
  Sessions& sessions() { return dashboard_sessions_; }
  WalletLock& wallet_lock() { return wallet_lock_; }
  size_t held_answers() const { return delays_.pending(); }
  size_t queued_password_requests() const { return password_pool_.queued(); }
  void LoadMasterConfig();
  void LoadAutoUpdateSetting() { auto_update_->LoadSetting(); }
  void MakeAutoUpdate();
  void LoadLightWallets() { light_wallets_->Load(); }
  // --- live feed and dashboard poll ---
  void RegisterLiveFeedAndPoll();
  LiveFeed& live_feed() { return *feed_; }

  // --- used by the connections ---
  struct Admission {
    bool admitted = false;
    uint64_t id = 0;
  };
  Admission AdmitConnection(const std::string& key, bool loopback) ZV_EXCLUDES(conn_mu_);
  void Register(uint64_t id, std::weak_ptr<SessionBase> s, bool loopback) ZV_EXCLUDES(conn_mu_);
  // Closes the oldest outside connection that has not finished its first headers; false when
  // there is none.
  // `hold` keeps every connection looked at alive until the caller has let go of the lock: the
  // last reference may be one of these, and a connection's end takes the lock.
  bool EvictOldestUnfinishedLocked(std::vector<std::shared_ptr<SessionBase>>* hold)
      ZV_REQUIRES(conn_mu_);
  void ReleaseConnection(uint64_t id, const std::string& key, bool loopback, bool evicted)
      ZV_EXCLUDES(conn_mu_);
  bool shutting_down() const { return shutting_down_.load(); }

  template <class Stream>
  net::awaitable<void> RunSession(std::shared_ptr<SessionState<Stream>> s);

  const ServerOptions& options() const { return options_; }

  // Resumes the caller after `d` of the server's clock.
  auto Delay(util::Nanos d) {
    return net::async_initiate<decltype(net::use_awaitable), void()>(
        [this, d](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          delays_.Add(d, [h] {
            auto ex = net::get_associated_executor(*h);
            net::post(ex, [h]() mutable { std::move (*h)(); });
          });
        },
        net::use_awaitable);
  }

  // Decides everything before the body: the early answer, or the route to run.
  struct Plan {
    bool answer_now = true;  // `res` is the answer; no handler runs
    const Route* route = nullptr;
  };
  Plan Decide(const Request& req, bool path_clean, Response& res);
  // Runs `route`'s handler with the fault catcher.
  void RunHandler(const Route& route, const Request& req, Response& res);

  // Runs `job` under a handler slot, on this thread when one is free (the caller is on a
  // thread of the io context), otherwise once one is, resuming the caller on its own executor.
  template <class F>
  auto OnSlot(F&& job) {
    return net::async_initiate<decltype(net::use_awaitable), void()>(
        [this, &job](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          pool_.Submit([h, &job] {
            job();
            auto ex = net::get_associated_executor(*h);
            net::post(ex, [h]() mutable { std::move (*h)(); });
          });
        },
        net::use_awaitable);
  }
  // Starts `job` under a handler slot now; its end is awaited through the result.
  std::shared_ptr<PoolWork> StartOnPool(std::function<void()> job) {
    return PoolWork::Start(&pool_, std::move(job));
  }
  HandlerSlots& handler_slots() { return pool_; }
  template <class F>
  auto OnPoolOf(HandlerPool* pool, F&& job) {
    return net::async_initiate<decltype(net::use_awaitable), void()>(
        [pool, &job](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          pool->Submit([h, &job] {
            job();
            auto ex = net::get_associated_executor(*h);
            net::post(ex, [h]() mutable { std::move (*h)(); });
          });
        },
        net::use_awaitable);
  }

 private:
  net::awaitable<void> AcceptLoop(tcp::acceptor* acceptor);
  util::Result<> Bind();
  void PrintBanner();

  ServerOptions options_;
  WalletLock wallet_lock_;
  WalletLockState* wallet_;
  std::string version_;
  // Resolved at start: once an update replaced the file, /proc/self/exe names the old one.
  const std::string program_path_ = watchdog::RunningExecutable().value_or(std::string());
  util::Clock* clock_;
  Sessions dashboard_sessions_;
  Router router_;
  PoSHistory pos_history_{options_.data_dir, clock_};  // after options_ and clock_
  AllNodesView all_nodes_{options_.node_manager, clock_};
  StatusRouteDeps status_deps_;  // the status and node routes point at these
  NodeRouteDeps node_deps_;
  RateLimiters limiters_;
  std::optional<Dashboard> dashboard_;
  bool prometheus_on_ = true;
  std::optional<ssl::context> tls_;

  HandlerSlots pool_;
  HandlerPool password_pool_;
  DelayQueue delays_;
  std::atomic<int> bound_port_;
  std::atomic<bool> shutting_down_{false};

  enum class State { kBuilt, kListening, kServing, kDone };
  util::Mutex state_mu_;
  std::condition_variable state_cv_;
  State state_ ZV_GUARDED_BY(state_mu_) = State::kBuilt;

  util::Mutex conn_mu_;
  std::condition_variable conn_cv_;
  int open_ ZV_GUARDED_BY(conn_mu_) = 0;
  uint64_t next_id_ ZV_GUARDED_BY(conn_mu_) = 1;
  int open_outside_ ZV_GUARDED_BY(conn_mu_) = 0;  // of open_, non-loopback clients
  std::unordered_map<std::string, int> per_address_ ZV_GUARDED_BY(conn_mu_);
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions_ ZV_GUARDED_BY(conn_mu_);
  std::map<uint64_t, std::weak_ptr<SessionBase>> outside_ ZV_GUARDED_BY(conn_mu_);  // oldest first

  // After the connection records: destroying the context destroys connections still parked
  // in it, and they release their records.
  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  // An acceptor is not safe for concurrent use: its accept loops and the close at shutdown
  // run on this one strand, whichever thread of the io context picks them up.
  net::strand<net::io_context::executor_type> accept_strand_ = net::make_strand(io_);
  // --- live feed and dashboard poll ---
  // After the io context (its connections hold timers of it) and before the task groups.
  std::shared_ptr<WalletService> wallet_service_;  // behind the feed's send action
  std::shared_ptr<LightWallets> light_wallets_;
  std::unique_ptr<LiveFeed> feed_;
  std::unique_ptr<DashboardPoll> poll_;
  // Built in Listen when the endpoint is on; before the manager's round hook can call it.
  std::unique_ptr<MetricsEndpoint> metrics_;
  // The automatic update: its routes, the manager's accepted-proposal hook and the loops.
  std::shared_ptr<AutoUpdate> auto_update_;

  // Last: its threads use everything above, so it is stopped and joined first.
  ruriro::TaskGroup tasks_;
  ruriro::TaskGroup io_tasks_;
};

namespace {

// One connection: the stream, its read buffer and what the server needs to know of the peer.
template <class Stream>
class SessionState final : public SessionBase,
                           public std::enable_shared_from_this<SessionState<Stream>> {
 public:
  template <class... Args>
  SessionState(Server::Impl* srv, uint64_t id, std::string ip, std::string key, bool loopback,
               Args&&... args)
      : stream(std::forward<Args>(args)...),
        srv(srv),
        id(id),
        remote_ip(std::move(ip)),
        client_key(std::move(key)),
        loopback(loopback) {}
  ~SessionState() override { srv->ReleaseConnection(id, client_key, loopback, evicted); }

  void Close(bool force) override {
    net::post(stream.get_executor(), [self = this->shared_from_this(), force] {
      self->closing = true;
      if (force || self->idle) {
        beast::error_code ec;
        beast::get_lowest_layer(self->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(self->stream).cancel();
      }
    });
  }

  Stream stream;
  beast::flat_buffer buffer;
  Server::Impl* const srv;
  const uint64_t id;
  const std::string remote_ip;
  const std::string client_key;
  const bool loopback;
  // Touched on the connection's strand only.
  bool idle = false;
  bool closing = false;
};

constexpr bool IsTLSStream(const beast::tcp_stream*) { return false; }
constexpr bool IsTLSStream(const beast::ssl_stream<beast::tcp_stream>*) { return true; }

template <class Stream>
net::awaitable<bool> WriteSerializer(Stream& stream, http::serializer<false, http::string_body>& sr,
                                     util::Nanos timeout, bool header_only) {
  while (header_only ? !sr.is_header_done() : !sr.is_done()) {
    beast::get_lowest_layer(stream).expires_after(timeout);
    auto [ec, n] = co_await http::async_write_some(stream, sr, kTuple);
    (void)n;
    if (ec) co_return false;
  }
  co_return true;
}

// Reads of a request take up to this much at once: a request of this size (a relayed
// attestation is some 11 KB) comes in with one read, and its body needs no read of its own.
constexpr size_t kReadChunk = 16 * 1024;

// Reads the rest of the body: first what the buffer holds, and from the socket (under
// `timeout`) only what is still missing, so a request that came in whole costs no further read,
// no timer and no hand-over of a completion.
template <class Stream>
net::awaitable<beast::error_code> ReadBody(Stream& stream, beast::flat_buffer& buffer,
                                           http::request_parser<http::string_body>& parser,
                                           util::Nanos timeout) {
  beast::error_code ec;
  parser.eager(true);
  if (buffer.size() > 0) {
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more) ec = {};
  }
  if (ec || parser.is_done()) co_return ec;
  beast::get_lowest_layer(stream).expires_after(timeout);
  auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)n;
  co_return rec;
}

// Shared bytes are written a piece of this size at a time, each under its own time-out.
constexpr size_t kSharedPieceBytes = size_t{1} << 20;

// Lets one system call take as much of a piece as the socket accepts; the default condition
// stops every call at 64 KiB, so a 1-MiB piece cost 16 sends and as many completions.
std::size_t WholeWrites(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// Writes `res` as the answer ("Connection: close" unless `keep_alive`); false when the
// connection failed.
template <class Stream>
net::awaitable<bool> WriteResponse(Server::Impl* srv, Stream& stream, Response& res, bool head,
                                   bool keep_alive) {
  const util::Nanos timeout = srv->options().write_timeout;
  http::response<http::string_body> msg;
  msg.result(static_cast<unsigned>(res.status()));
  msg.version(11);
  for (const auto& [name, value] : res.headers()) msg.insert(name, value);
  msg.keep_alive(keep_alive);
  const bool streamed = static_cast<bool>(res.body_source());
  const std::shared_ptr<const std::string> shared = streamed ? nullptr : res.shared_body();
  const unsigned status = static_cast<unsigned>(res.status());
  const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  const std::optional<uint64_t> stream_length = streamed ? res.stream_length() : std::nullopt;
  if (streamed && stream_length) {
    msg.content_length(*stream_length);
  } else if (streamed) {
    msg.chunked(true);
  } else if (bodyless) {
    msg.erase(http::field::content_length);
  } else if (shared != nullptr) {
    msg.content_length(shared->size());
  } else {
    msg.content_length(res.body().size());
    if (!head) msg.body() = std::move(res.body());
  }
  http::serializer<false, http::string_body> sr(msg);
  const bool header_only = head || bodyless || streamed || shared != nullptr;
  if (header_only) sr.split(true);
  if (!co_await WriteSerializer(stream, sr, timeout, header_only)) co_return false;
  if (head || bodyless) co_return true;
  if (shared != nullptr) {
    // A time-out for each MiB, as for streamed pieces, so a large answer to a slow but
    // steady reader is not cut off.
    for (size_t at = 0; at < shared->size();) {
      const size_t n = std::min(shared->size() - at, kSharedPieceBytes);
      beast::get_lowest_layer(stream).expires_after(timeout);
      auto [ec, written] = co_await net::async_write(stream, net::buffer(shared->data() + at, n),
                                                     WholeWrites, kTuple);
      if (ec) co_return false;
      at += written;
    }
    co_return true;
  }
  if (!streamed) co_return true;

  // The pool makes the next piece while this side writes the one before, so making and
  // sending overlap. The job owns what it touches: a connection that fails mid-way leaves it
  // to finish alone.
  struct Piece {
    std::string chunk;
    util::Result<bool> more = true;
  };
  const auto make = [source = res.body_source()](std::shared_ptr<Piece> piece) {
    return [source, piece] {
      try {
        piece->more = source(&piece->chunk);
      } catch (const std::exception& e) {
        piece->more = util::Error(e.what());
      } catch (...) {
        piece->more = util::Error("unbekannter Fehler");
      }
    };
  };
  auto next = std::make_shared<Piece>();
  std::shared_ptr<PoolWork> work = srv->StartOnPool(make(next));
  std::string chunk;
  uint64_t sent = 0;
  while (true) {
    co_await work->Wait();
    if (!next->more.ok()) {
      logging::Warn(logging::kCatAPI, kServerComponent, "Antwort abgebrochen: %v",
                    next->more.error());
      co_return false;
    }
    const bool more = *next->more;
    chunk.swap(next->chunk);
    if (more) {
      next->chunk.clear();
      work = srv->StartOnPool(make(next));
    }
    if (!chunk.empty()) {
      // A stated length is a promise: a source that gives more ends the connection.
      if (stream_length && sent + chunk.size() > *stream_length) co_return false;
      sent += chunk.size();
      beast::get_lowest_layer(stream).expires_after(timeout);
      if (stream_length) {
        auto [ec, n] = co_await net::async_write(stream, net::buffer(chunk), WholeWrites, kTuple);
        (void)n;
        if (ec) co_return false;
      } else {
        auto [ec, n] = co_await net::async_write(stream, http::make_chunk(net::buffer(chunk)),
                                                 WholeWrites, kTuple);
        (void)n;
        if (ec) co_return false;
      }
    }
    if (!more) break;
  }
  if (stream_length) co_return sent == *stream_length;
  beast::get_lowest_layer(stream).expires_after(timeout);
  auto [ec, n] = co_await net::async_write(stream, http::make_chunk_last(), kTuple);
  (void)n;
  co_return !ec;
}

}  // namespace

std::string ApiKeyFromEnvironment(const config::EnvLookup& env) {
  const std::string password = env("ZOVUDUV_DASHBOARD_PASSWORD").value_or("");
  if (!password.empty()) {
    logging::Info(logging::kCatAPI, kServerComponent, "Dashboard-Authentifizierung aktiviert");
  }
  if (std::string key = env("ZOVUDUV_API_KEY").value_or(""); !key.empty()) {
    logging::Info(logging::kCatAPI, kServerComponent,
                  "API-Key Authentifizierung aktiviert (via ENV)");
    return key;
  }
  if (password.empty()) return {};
  std::array<uint8_t, 32> bytes{};
  if (util::Result<> r = util::RandomBytes(bytes); !r.ok()) {
    logging::Error(logging::kCatAPI, kServerComponent, "API-Key erzeugen fehlgeschlagen: %v",
                   r.error());
    return {};
  }
  logging::Info(logging::kCatAPI, kServerComponent,
                "API-Key auto-generiert (abrufbar via /api/auth/api-key)");
  return util::HexEncode(bytes);
}

bool AutoMiningFromEnvironment(const config::EnvLookup& env) {
  const std::optional<std::string> v = env("ZOVUDUV_AUTO_MINING");
  if (!v || (*v != "false" && *v != "0")) return true;
  logging::Info(logging::kCatAPI, kServerComponent,
                "Auto-Mining deaktiviert (ZOVUDUV_AUTO_MINING=%s)", *v);
  return false;
}

Server::Impl::Impl(ServerOptions options)
    : options_(std::move(options)),
      wallet_lock_(WalletLockOptions{options_.data_dir, options_.local_wallets, options_.clock,
                                     options_.secret_protector, options_.password_hasher}),
      wallet_(options_.wallet ? options_.wallet : &wallet_lock_),
      version_(options_.version.empty() ? std::string(config::BuildVersion()) : options_.version),
      clock_(options_.clock ? options_.clock : &util::GetClock()),
      dashboard_sessions_(options_.data_dir, options_.api_key),
      limiters_(clock_),
      delays_(clock_),
      bound_port_(options_.port),
      tasks_(clock_) {
  if (auto r = dashboard_sessions_.Load(); !r.ok()) {
    logging::Warn(logging::kCatAPI, "Session", "session.json laden fehlgeschlagen: %v", r.error());
  }
  for (const RouteEntry& r : RouteTable()) {
    router_.Handle(
        Route{std::string(r.path), r.methods, {}, kDefaultBodyLimit, &NotImplemented, true});
  }
  RegisterSessionRoutes(&router_, {&dashboard_sessions_, wallet_, options_.manager, version_});
  RegisterLogRoutes(&router_, options_.manager);
  RegisterProfilingRoutes(&router_);
  RegisterWalletRoutes(&router_, {&wallet_lock_, &dashboard_sessions_, options_.api_key});
  if (options_.chain_export) router_.Handle(ChainExportRoute(options_.chain_export));
  status_deps_ = {options_.node_manager, options_.status_sources, version_, clock_};
  status_deps_.light_mode = options_.light_mode;
  status_deps_.remote = options_.remote;
  RegisterStatusRoutes(&router_, status_deps_);
  node_deps_ = {options_.node_manager, &dashboard_sessions_, &wallet_lock_, &pos_history_};
  RegisterPoSHistoryRoute(&router_, &pos_history_);
  RegisterNodeRoutes(&router_, node_deps_);
  RegisterNodeBackupRoutes(
      &router_, {options_.node_manager, &dashboard_sessions_, clock_, options_.data_dir});
  RegisterChainBackupRoutes(&router_, options_.node_manager, options_.chain_backup);
  RegisterResyncRoutes(&router_, {options_.node_manager});
  RegisterValidatorRoutes(&router_, {options_.node_manager});
  RegisterSnapshotRoutes(&router_, {options_.node_manager, clock_, {}});
  RegisterBlockRoutes(&router_, options_.node_manager, clock_, options_.http_client);
  NetworkRouteDeps network_deps{options_.node_manager, options_.http_client, clock_};
  network_deps.chain_sync_status = options_.status_sources.chain_sync_status;
  RegisterNetworkRoutes(&router_, std::move(network_deps));
  RegisterAllNodesRoute(&router_, &all_nodes_);
  const LightProxyGET light_proxy =
      options_.light_proxy_get ? options_.light_proxy_get : MakeLightProxyGet(options_.remote);
  RegisterChainViewRoutes(&router_, {options_.node_manager, clock_, options_.light_mode,
                                     light_proxy, options_.data_dir});
  WalletSendDeps wallet_deps{&wallet_lock_, options_.node_manager, options_.data_dir, clock_, {}};
  wallet_deps.light_mode = options_.light_mode;
  wallet_deps.remote = options_.remote;
  wallet_deps.light_proxy_get = light_proxy;
  wallet_service_ = RegisterWalletSendRoutes(&router_, std::move(wallet_deps));
  RegisterLightProtocolRoutes(&router_, {options_.node_manager});
  RegisterLedgerRoutes(&router_, wallet_service_);
  RegisterDIDRoutes(&router_, {wallet_service_, &wallet_lock_, &dashboard_sessions_, clock_});
  RegisterCreditRoutes(&router_, {wallet_service_});
  RegisterGovernanceRoutes(&router_, {wallet_service_, clock_});
  RegisterBondRoutes(&router_, {wallet_service_, &wallet_lock_, clock_});
  RegisterSPVRoutes(&router_, {options_.node_manager, clock_});
  RegisterEquivocationRoutes(&router_, {wallet_service_, &wallet_lock_});
  RegisterTotmannRoutes(&router_, {wallet_service_, &wallet_lock_, options_.light_mode});
  light_wallets_ = std::make_shared<LightWallets>(options_.data_dir);
  RegisterLightWalletRoutes(&router_, {light_wallets_, options_.node_manager, clock_});
  RegisterUpdaterRoutes(
      &router_, {options_.updates.get(), options_.manager,
                 [this](std::string json) {
                   if (feed_) feed_->BroadcastWSJSON(std::move(json));
                 },
                 clock_, &tasks_, version_,
                 options_.graceful_restart
                     ? options_.graceful_restart
                     : std::function<void(const std::string&)>(
                           [this](const std::string& reason) { GracefulRestart(reason); })});
  MakeAutoUpdate();
  router_.Handle(Route{"/api/version",
                       Methods::kAny,
                       {},
                       kDefaultBodyLimit,
                       [this](const Request&, Response& res) {
                         JsonResponseWith(res, [&](util::json::Writer& w) {
                           w.BeginObject();
                           w.Key("version");
                           w.String(version_);
                           w.EndObject();
                         });
                       },
                       true});
  router_.Handle(Route{"/api/mining/start",
                       Methods::kAny,
                       {},
                       kDefaultBodyLimit,
                       [](const Request&, Response& res) {
                         JsonError(res,
                                   "Mining wird automatisch durch die Rolle gesteuert. Validator "
                                   "= Mining aktiv. Bitte /api/roles/set verwenden.",
                                   400);
                       },
                       true});
  router_.Handle(Route{"/api/mining/stop",
                       Methods::kAny,
                       {},
                       kDefaultBodyLimit,
                       [](const Request&, Response& res) {
                         JsonError(res,
                                   "Mining wird automatisch durch die Rolle gesteuert. Um Mining "
                                   "zu stoppen, Rolle auf 'peer' setzen.",
                                   400);
                       },
                       true});
  // Listen replaces this with the Prometheus endpoint, or removes it when switched off.
  router_.Handle(Route{"/metrics", Methods::kAny, {}, kDefaultBodyLimit, &NotImplemented});
  RegisterLiveFeedAndPoll();
  tasks_.StartLoop([this](std::stop_token stop) { limiters_.RunCleanup(stop); }, 0,
                   "api-rate-limit-cleanup");
  delays_.Start(&tasks_);
}

Server::Impl::~Impl() {
  // The manager's hook outlives the server; from here on it starts nothing.
  auto_update_->Close();
  GracefulShutdown();
  delays_.Stop();
  tasks_.RequestStop();
  tasks_.Join();
}

void Server::Impl::MakeAutoUpdate() {
  AutoUpdateDeps d;
  d.updates = options_.updates.get();
  d.clock = clock_;
  d.tasks = &tasks_;
  d.version = version_;
  d.data_dir = options_.data_dir;
  d.client = options_.http_client;
  d.broadcast = [this](std::string json) {
    if (feed_) feed_->BroadcastWSJSON(std::move(json));
  };
  d.restart = options_.graceful_restart ? options_.graceful_restart
                                        : std::function<void(const std::string&)>(
                                              [this](const std::string& r) { GracefulRestart(r); });
  if (node::Manager* mgr = options_.node_manager) {
    d.notifications = &mgr->notifications();
    d.active_validators = [mgr] { return mgr->engine().GetActiveValidatorCount(); };
    d.pause_validators = [mgr] { mgr->EnsureValidatorsPausedBeforeRestart(); };
    d.broadcast_proposal = [mgr](const core::UpdateProposal& p) {
      mgr->BroadcastUpdateProposalWithProtection(p);
    };
    d.chain_height = [mgr]() -> uint64_t {
      const std::vector<node::NodePtr> nodes = mgr->GetAllNodes();
      if (nodes.empty() || nodes.front()->chain() == nullptr) return 0;
      return nodes.front()->chain()->GetHeight();
    };
    // One local node tells the peers for the whole process.
    d.send_trigger = [mgr, clock = clock_](const std::string& version) {
      for (const node::NodePtr& n : mgr->GetAllNodes()) {
        network::ProtocolHandler* proto = n->protocol();
        if (proto == nullptr) continue;
        auto m = proto->CreateMessage(
            network::msg::kUpdateTrigger,
            network::UpdateTriggerPayload{version, n->name(), clock->UnixSeconds()});
        if (!m.ok()) continue;
        proto->BroadcastMessage(*m);
        logging::Info(logging::kCatP2P, n->name(), "Update-Trigger v%s an alle Peers gesendet",
                      version);
        return;
      }
    };
  } else if (options_.manager != nullptr) {
    d.notifications = options_.manager->Notifications();
  }
  auto_update_ = std::make_shared<AutoUpdate>(d);
  RegisterAutoUpdateRoutes(&router_, auto_update_, options_.data_dir);
  RegisterProgramFileRoutes(&router_,
                            {auto_update_, options_.data_dir, clock_, &tasks_, d.restart});
}

void Server::Impl::RegisterLiveFeedAndPoll() {
  core::NotificationCenter* center = nullptr;
  if (options_.node_manager != nullptr) {
    center = &options_.node_manager->notifications();
  } else if (options_.manager != nullptr) {
    center = options_.manager->Notifications();
  }
  FeedSendHandler send = options_.feed_send_transaction;
  if (!send && wallet_service_ != nullptr) {
    send = [service = wallet_service_](std::string_view data,
                                       const std::function<void(std::string)>& reply) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(data, ec);
      // Data that is no object reads as empty fields, refused by the send's own checks.
      const boost::json::object fields =
          !ec && v.is_object() ? std::move(v.as_object()) : boost::json::object();
      service->SendTransactionWS(fields, [&reply](const std::string& frame) { reply(frame); });
    };
  }
  LiveFeedDeps feed{options_.node_manager,      &dashboard_sessions_, center, clock_, version_,
                    options_.dashboard_sources, std::move(send)};
  feed.wallet_lock = &wallet_lock_;
  feed.light_mode = options_.light_mode;
  if (options_.remote != nullptr) feed.remote_bases = options_.remote->bases();
  feed_ = std::make_unique<LiveFeed>(std::move(feed));
  // A /ws request that asks for no upgrade is refused as the upgrade would refuse it.
  router_.Handle(Route{std::string(kFeedPath),
                       Methods::kAny,
                       {},
                       kDefaultBodyLimit,
                       [](const Request&, Response& res) {
                         logging::Error(logging::kCatWebSocket, kServerComponent,
                                        "WebSocket Upgrade fehlgeschlagen: %v",
                                        "websocket: the client is not using the websocket "
                                        "protocol: 'upgrade' token not found in 'Connection' "
                                        "header");
                         PlainError(res, "Bad Request", 400);
                       },
                       true});
  poll_ = std::make_unique<DashboardPoll>(
      DashboardPollDeps{&status_deps_, &options_.dashboard_sources, center, wallet_,
                        options_.poll_seed_hosts, &pos_history_});
  RegisterDashboardPoll(&router_, poll_.get());
}

void Server::Impl::LoadMasterConfig() {
  wallet_lock_.LoadMasterConfig();
  if (const auto config = dashboard_sessions_.Current()) {
    logging::Info(logging::kCatAPI, kServerComponent,
                  "Session-Passwort konfiguriert (Dashboard geschuetzt)");
    if (!config->dashboard_name.empty() && options_.manager) {
      options_.manager->SetDashboardName(config->dashboard_name);
    }
  }
  const std::string& password = config::Env()->wallet_password;
  if (!password.empty()) {
    if (!dashboard_sessions_.configured()) {
      auto made = dashboard_sessions_.Replace(password, "", /*only_if_absent=*/true);
      if (!made.ok()) {
        logging::Warn(logging::kCatAPI, kServerComponent, "Auto-Session-Setup fehlgeschlagen: %v",
                      made.error());
      } else if (*made != nullptr) {
        logging::Info(logging::kCatAPI, kServerComponent,
                      "Session-Passwort automatisch via ZOVUDUV_WALLET_PASSWORD eingerichtet");
      }
    }
    wallet_lock_.AutoUnlockFromEnv(password);
  }
  if (!wallet_lock_.View().unlocked) wallet_lock_.AutoUnlockFromPersistedKey();
}

util::Result<> Server::Impl::Listen() {
  {
    util::MutexLock lock(&state_mu_);
    if (state_ != State::kBuilt) return util::Error("http: Server bereits gestartet");
  }
  prometheus_on_ = !config::Env()->prometheus_disabled;
  if (prometheus_on_) {
    MetricsEndpointDeps m;
    m.manager = options_.node_manager;
    m.sessions = &dashboard_sessions_;
    m.light_mode = options_.light_mode;
    m.version = version_;
    m.sources.network_sync = options_.metrics_network_sync;
    m.sources.backup_status = options_.metrics_backup_status;
    metrics_ = std::make_unique<MetricsEndpoint>(std::move(m));
    router_.Handle(Route{"/metrics",
                         Methods::kAny,
                         {},
                         kDefaultBodyLimit,
                         [this](const Request& req, Response& res) { metrics_->Serve(req, res); }});
  } else {
    router_.Remove("/metrics");
  }

  auto files = options_.dashboard_files
                   ? options_.dashboard_files()
                   : util::Result<std::span<const DashboardFile>>(EmbeddedDashboardFiles());
  if (files.ok() && files->empty()) files = util::Error("eingebetteter Ordner dashboard ist leer");
  if (!files.ok()) return util::Errorf("dashboard-Dateien laden fehlgeschlagen: %w", files.error());
  dashboard_.emplace(*files, version_);
  router_.Handle(Route{"/",
                       Methods::kAny,
                       {},
                       kDefaultBodyLimit,
                       [this](const Request& req, Response& res) { dashboard_->Serve(req, res); },
                       true});

  const bool https = !options_.tls_cert.empty() && !options_.tls_key.empty();
  if (https) {
    logging::Info(logging::kCatAPI, kServerComponent, "HTTPS-Modus aktiv (Cert: %s)",
                  options_.tls_cert);
    tls_.emplace(ssl::context::tls_server);
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    tls_->use_certificate_chain_file(options_.tls_cert, ec);
    if (!ec) tls_->use_private_key_file(options_.tls_key, ssl::context::pem, ec);
    if (ec) {
      return util::Errorf("tls: Zertifikat laden fehlgeschlagen: %s", ec.message());
    }
  }
  if (auto r = Bind(); !r.ok()) return r;

  if (prometheus_on_) {
    logging::Info(logging::kCatAPI, kServerComponent,
                  "Prometheus: GET http://localhost:%d/metrics (Loopback oder API-Key/Session)",
                  port());
  }
  const std::string listen = ":" + std::to_string(port());
  logging::Info(logging::kCatAPI, kServerComponent, "Dashboard: http://%s", listen);
  logging::Info(logging::kCatWebSocket, kServerComponent, "WebSocket: ws://%s/ws", listen);
  PrintBanner();

  work_.emplace(io_.get_executor());
  for (auto& a : acceptors_) net::co_spawn(accept_strand_, AcceptLoop(a.get()), net::detached);
  const auto defer = [this](std::function<void()> f) { net::post(io_, std::move(f)); };
  // The handler slots' threads run the io context too; see HandlerSlots.
  const int slots = std::max(1, options_.handler_threads);
  pool_.Start(slots, defer);
  password_pool_.Start(core::kMaxConcurrentDerivations, &io_tasks_, defer, "api-password");
  for (int i = 0; i < std::max(1, options_.io_threads); ++i) {
    io_tasks_.StartTask([this] { io_.run(); }, "api-io");
  }
  for (int i = 0; i < slots; ++i) io_tasks_.StartTask([this] { io_.run(); }, "api-handler");
  feed_->Start();
  InstallManagerRelayHooks();
  if (options_.update_loops) auto_update_->StartLoops();
  util::MutexLock lock(&state_mu_);
  state_ = State::kListening;
  return util::Ok();
}

void Server::Impl::InstallManagerRelayHooks() {
  node::Manager* mgr = options_.node_manager;
  if (mgr == nullptr) return;
  // Locally added notifications go to the peers through one local node.
  mgr->InitNotificationBroadcast();
  node::Manager::UpdateRelayHooks hooks;
  // A proposal from a peer starts the automatic update (which stays idle while it is off).
  hooks.on_update_proposal_accepted = [au = auto_update_](const core::UpdateProposal& p) {
    logging::Info(logging::kCatAPI, kServerComponent,
                  "Update-Proposal v%s akzeptiert -> bereit zum Download", p.version);
    au->Trigger(p);
  };
  hooks.on_update_trigger = [](const network::UpdateTriggerPayload& t) {
    // Nothing reads the signal yet; the line tells the operator the trigger reached the server.
    logging::Info(logging::kCatAPI, kServerComponent,
                  "Update-Trigger v%s von %s empfangen -> signalisiere an Channel",
                  t.proposal_version, t.triggered_by);
  };
  mgr->SetUpdateRelayHooks(std::move(hooks));
}

util::Result<> Server::Impl::Bind() {
  std::vector<tcp::endpoint> endpoints;
  beast::error_code ec;
  const auto port = static_cast<unsigned short>(options_.port);
  if (options_.bind_address.empty()) {
    endpoints.emplace_back(tcp::v6(), port);
  } else {
    const auto addr = net::ip::make_address(options_.bind_address, ec);
    if (ec) return util::Errorf("listen tcp %s: ungueltige Adresse", options_.bind_address);
    endpoints.emplace_back(addr, port);
  }
  for (const tcp::endpoint& ep : endpoints) {
    auto a = std::make_unique<tcp::acceptor>(io_);
    a->open(ep.protocol(), ec);
    if (ec && options_.bind_address.empty()) {
      // No IPv6 on this machine: every IPv4 interface instead.
      a = std::make_unique<tcp::acceptor>(io_);
      a->open(tcp::v4(), ec);
      if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
      if (!ec) a->bind(tcp::endpoint(tcp::v4(), port), ec);
    } else {
      if (!ec && ep.protocol() == tcp::v6()) a->set_option(net::ip::v6_only(false), ec);
      if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
      if (!ec) a->bind(ep, ec);
    }
    if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return util::Errorf("listen tcp :%d: %s", options_.port, ec.message());
    bound_port_ = a->local_endpoint().port();
    acceptors_.push_back(std::move(a));
  }
  return util::Ok();
}

void Server::Impl::PrintBanner() {
  const std::string line(60, '=');
  std::string text = line + "\n";
  text += "  🟢 Zovuduv Dashboard läuft!\n";
  text += util::Format("  http://localhost:%d\n", port());
  if (dashboard_sessions_.configured()) {
    text += "  🔒 Session-Passwort Schutz AKTIV\n";
  } else {
    text += util::Format(
        "  ⚠ Kein Session-Passwort — Einrichtung nur lokal unter http://127.0.0.1:%d/login\n",
        port());
  }
  text += line + "\n";
  util::ConsoleWrite(text);
}

util::Result<> Server::Impl::Serve() {
  util::UniqueLock lock(&state_mu_);
  if (state_ == State::kBuilt) return util::Error("http: Server nicht gebunden");
  if (state_ == State::kListening) state_ = State::kServing;
  while (state_ != State::kDone) state_cv_.wait(lock.native());
  return ErrServerClosed();
}

void Server::Impl::GracefulRestart(const std::string& reason) {
  RestartSteps steps;
  steps.clock = clock_;
  steps.data_dir = options_.data_dir;
  steps.port = port();
  steps.executable = program_path_;
  if (node::Manager* m = options_.node_manager) {
    steps.pause_validators = [m] {
      m->services().slot_driver->EnsureValidatorsPausedBeforeRestart();
    };
    steps.stop_nodes = [m] { m->StopAll(); };
  }
  steps.close_listeners = [this] {
    std::future<void> done;
    auto closed_ptr = std::make_shared<std::promise<void>>();
    done = closed_ptr->get_future();
    net::post(accept_strand_, [this, closed_ptr] {
      for (auto& a : acceptors_) {
        beast::error_code ec;
        a->close(ec);
      }
      closed_ptr->set_value();
    });
    // Without a running io thread (never listened) there is nothing to close.
    done.wait_for(std::chrono::seconds(2));
  };
  api::GracefulRestart(steps, reason);
}

void Server::Impl::GracefulShutdown() {
  {
    util::MutexLock lock(&state_mu_);
    if (state_ == State::kBuilt || state_ == State::kDone) return;
  }
  if (shutting_down_.exchange(true)) return;
  // Held-back answers go out now rather than make the shutdown wait for them.
  delays_.Stop();
  net::post(accept_strand_, [this] {
    for (auto& a : acceptors_) {
      beast::error_code ec;
      a->close(ec);
    }
  });
  auto close_all = [this](bool force) ZV_EXCLUDES(conn_mu_) {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      util::MutexLock lock(&conn_mu_);
      for (auto& [id, w] : sessions_) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->Close(force);
  };
  feed_->Stop();
  feed_->CloseAll();
  close_all(false);
  bool clean = true;
  {
    const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_deadline;
    util::UniqueLock lock(&conn_mu_);
    while (open_ > 0) {
      if (conn_cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout && open_ > 0) {
        clean = false;
        break;
      }
    }
  }
  if (clean) {
    logging::Info(logging::kCatAPI, kServerComponent, "HTTP Server sauber heruntergefahren");
  } else {
    logging::Warn(logging::kCatAPI, kServerComponent, "HTTP Shutdown Fehler: %v",
                  "context deadline exceeded");
    close_all(true);
  }
  work_.reset();
  io_.stop();
  password_pool_.Stop();
  io_tasks_.Join();
  pool_.Stop();
  {
    util::MutexLock lock(&state_mu_);
    state_ = State::kDone;
  }
  state_cv_.notify_all();
}

Server::Impl::Admission Server::Impl::AdmitConnection(const std::string& key, bool loopback) {
  std::vector<std::shared_ptr<SessionBase>> hold;  // released after the lock
  util::MutexLock lock(&conn_mu_);
  if (!loopback) {
    auto it = per_address_.find(key);
    if (it != per_address_.end() && it->second >= options_.max_connections_per_address) {
      return {};
    }
  }
  // Outside clients share what the loopback reserve leaves; loopback clients take any slot.
  const int outside_cap =
      std::max(0, options_.max_connections - std::max(0, options_.loopback_reserved_connections));
  const bool full =
      open_ >= options_.max_connections || (!loopback && open_outside_ >= outside_cap);
  // A slot held by someone who never finishes the headers is given to the newcomer. The
  // closed one leaves its count when it is gone, a moment later.
  if (full && !EvictOldestUnfinishedLocked(&hold)) return {};
  ++open_;
  if (!loopback) {
    ++open_outside_;
    ++per_address_[key];
  }
  return {true, next_id_++};
}

bool Server::Impl::EvictOldestUnfinishedLocked(std::vector<std::shared_ptr<SessionBase>>* hold) {
  for (auto it = outside_.begin(); it != outside_.end();) {
    std::shared_ptr<SessionBase> s = it->second.lock();
    if (s == nullptr) {
      it = outside_.erase(it);
      continue;
    }
    hold->push_back(s);
    if (!s->headers_seen && !s->evicted.exchange(true)) {
      outside_.erase(it);
      // Counted out at once, so that the next newcomer does not take a second victim for the
      // same slot; the release that follows leaves these counts alone.
      --open_;
      --open_outside_;
      s->Close(true);
      return true;
    }
    ++it;
  }
  return false;
}

void Server::Impl::Register(uint64_t id, std::weak_ptr<SessionBase> s, bool loopback) {
  util::MutexLock lock(&conn_mu_);
  if (!loopback) outside_.emplace(id, s);
  sessions_.emplace(id, std::move(s));
}

void Server::Impl::ReleaseConnection(uint64_t id, const std::string& key, bool loopback,
                                     bool evicted) {
  {
    util::MutexLock lock(&conn_mu_);
    sessions_.erase(id);
    if (!evicted) --open_;
    if (!loopback) {
      outside_.erase(id);
      if (!evicted) --open_outside_;
      auto it = per_address_.find(key);
      if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
    }
  }
  conn_cv_.notify_all();
}

net::awaitable<void> Server::Impl::AcceptLoop(tcp::acceptor* acceptor) {
  while (!shutting_down()) {
    auto [ec, sock] = co_await acceptor->async_accept(net::make_strand(io_), kTuple);
    if (ec) {
      if (ec == net::error::operation_aborted || shutting_down()) break;
      // Out of descriptors and the like: breathe before the next try.
      net::steady_timer t(io_, std::chrono::milliseconds(20));
      co_await t.async_wait(kTuple);
      continue;
    }
    beast::error_code ep_ec;
    const tcp::endpoint ep = sock.remote_endpoint(ep_ec);
    if (ep_ec) continue;
    net::ip::address addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    std::string ip = addr.to_string();
    const bool loopback = addr.is_loopback();
    std::string key = ClientKey(ip);
    const Admission adm = AdmitConnection(key, loopback);
    if (!adm.admitted) {
      beast::error_code ignored;
      sock.close(ignored);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ep_ec);
    if (tls_) {
      using S = SessionState<beast::ssl_stream<beast::tcp_stream>>;
      auto s = std::make_shared<S>(this, adm.id, std::move(ip), std::move(key), loopback,
                                   std::move(sock), *tls_);
      Register(adm.id, s, loopback);
      net::co_spawn(s->stream.get_executor(), RunSession<beast::ssl_stream<beast::tcp_stream>>(s),
                    net::detached);
    } else {
      using S = SessionState<beast::tcp_stream>;
      auto s = std::make_shared<S>(this, adm.id, std::move(ip), std::move(key), loopback,
                                   std::move(sock));
      Register(adm.id, s, loopback);
      net::co_spawn(s->stream.get_executor(), RunSession<beast::tcp_stream>(s), net::detached);
    }
  }
}

Server::Impl::Plan Server::Impl::Decide(const Request& req, bool path_clean, Response& res) {
  Plan plan;
  std::optional<AuthKind> auth;
  auto authenticate = [&] {
    if (!auth) auth = dashboard_sessions_.Authenticate(req);
    return *auth;
  };
  const std::string& path = req.path();
  if (!limiters_.Admit(req.remote_ip(), req.remote_loopback(), path, req.method(),
                       [&] { return authenticate() != AuthKind::kNone; })) {
    PlainError(res, kRateLimited, 429);
    res.SetHeader("Retry-After", "5");
    return plan;
  }
  if (!path_clean) {
    std::string location = EscapePath(path);
    if (!req.query().empty()) {
      location.push_back('?');
      location.append(req.query());
    }
    res.Redirect(location, 301);
    return plan;
  }
  AddCORS(res);
  GateInput in;
  in.method = req.method();
  in.path = path;
  in.has_origin = req.HasHeader("Origin");
  in.origin = req.Header("Origin");
  in.host = req.Header("Host");
  in.remote_loopback = req.remote_loopback();
  in.prometheus_on = prometheus_on_;
  if (const std::string& key = options_.seed_push_key;
      !key.empty() && req.HasHeader("X-Seed-Push-Key")) {
    const std::string_view given = req.Header("X-Seed-Push-Key");
    in.seed_push_key_ok =
        given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
  }
  if (in.method != "OPTIONS") {
    in.auth = authenticate();
    in.session_configured = dashboard_sessions_.configured();
    if (in.auth != AuthKind::kNone) {
      in.login_since_restart = dashboard_sessions_.login_since_restart();
      in.wallet = wallet_->View();
    }
  }
  switch (DecideAccess(in)) {
    case GateVerdict::kPreflight:
      res.SetStatus(200);
      return plan;
    case GateVerdict::kForeignOrigin:
      PlainError(res, kOriginForbidden, 403);
      return plan;
    case GateVerdict::kReauthRedirect:
      res.Redirect("/login?wallet_reauth=1", 303);
      return plan;
    case GateVerdict::kAuthRequired:
      PlainError(res, kAuthRequired, 401);
      return plan;
    case GateVerdict::kSetupRequired:
      PlainError(res, kSetupRequired, 401);
      return plan;
    case GateVerdict::kLoginRedirect:
      res.Redirect("/login", 303);
      return plan;
    case GateVerdict::kPass:
      break;
  }
  const Router::Match m = router_.Find(path);
  if (!m.redirect.empty()) {
    std::string location = EscapePath(m.redirect);
    if (!req.query().empty()) {
      location.push_back('?');
      location.append(req.query());
    }
    res.Redirect(location, 301);
    return plan;
  }
  if (m.route == nullptr) {
    PlainError(res, "404 page not found", 404);
    return plan;
  }
  if (!MethodAllowed(m.route->methods, req.method())) {
    PlainError(res, m.route->method_error, 405);
    return plan;
  }
  plan.answer_now = false;
  plan.route = m.route;
  return plan;
}

// A JSON route's body is checked here, so that no handler takes a body it cannot read for an
// empty one, nor one value of a repeated key for the other.
static bool BodyRefused(const Route& route, const Request& req, Response& res) {
  if (route.methods != Methods::kPost || !route.json_body || req.body().empty()) return false;
  std::string_view type = req.Header("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (!EqualsIgnoreCase(type, kContentTypeJSON)) {
    JsonError(res, kJsonTypeRequired, 415);
    return true;
  }
  if (!util::json::ParseStrict(req.body()).ok()) {
    JsonError(res, route.bad_body_error.empty() ? kBadBodyError : route.bad_body_error, 400);
    return true;
  }
  return false;
}

void Server::Impl::RunHandler(const Route& route, const Request& req, Response& res) {
  if (BodyRefused(route, req, res)) return;
  std::string fault;
  try {
    route.handler(req, res);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unbekannter Fehler";
  }
  logging::Error(logging::kCatAPI, kServerComponent, "PANIC in Handler %s %s: %v", req.method(),
                 req.path(), fault);
  res = Response();
  AddCORS(res);
  PlainError(res, "Interner Serverfehler", 500);
}

template <class Stream>
net::awaitable<void> Server::Impl::RunSession(std::shared_ptr<SessionState<Stream>> s) {
  auto& lowest = beast::get_lowest_layer(s->stream);
  const auto accepted = std::chrono::steady_clock::now();
  if constexpr (IsTLSStream(static_cast<Stream*>(nullptr))) {
    lowest.expires_after(options_.header_timeout);
    auto [ec] = co_await s->stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
  }
  bool first = true;
  bool linger = false;
  while (!s->closing && !shutting_down()) {
    // Wait for the first byte of the next request; this is the idle phase.
    if (s->buffer.size() == 0) {
      s->idle = true;
      lowest.expires_after(first ? options_.header_timeout : options_.idle_timeout);
      auto [ec, n] = co_await s->stream.async_read_some(s->buffer.prepare(kReadChunk), kTuple);
      s->idle = false;
      if (ec) break;
      s->buffer.commit(n);
    }
    if (s->closing) break;
    // The header must be complete within the header time-out (from accept for the first
    // request, so a client trickling bytes is cut off).
    const auto header_start = first ? accepted : std::chrono::steady_clock::now();
    first = false;
    lowest.expires_at(header_start + options_.header_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(options_.max_header_bytes));
    parser.body_limit(boost::none);
    {
      // Parse what the buffer holds and read more only when the header is incomplete.
      beast::error_code ec;
      while (true) {
        if (s->buffer.size() > 0) {
          const size_t used = parser.put(s->buffer.data(), ec);
          s->buffer.consume(used);
          if (!ec && parser.is_header_done()) break;
          if (ec && ec != http::error::need_more) break;
          ec = {};
        }
        auto [rec, n] = co_await s->stream.async_read_some(s->buffer.prepare(kReadChunk), kTuple);
        if (rec) {
          ec = rec;
          break;
        }
        s->buffer.commit(n);
      }
      if (ec) {
        if (ec != http::error::header_limit && ec != http::error::bad_method &&
            ec != http::error::bad_target && ec != http::error::bad_version &&
            ec != http::error::bad_field && ec != http::error::bad_value &&
            ec != http::error::bad_line_ending && ec != http::error::bad_content_length &&
            ec != http::error::bad_transfer_encoding) {
          break;  // time-out, closed or reset: nobody to answer
        }
        Response res;
        if (ec == http::error::header_limit) {
          PlainError(res, "431 Request Header Fields Too Large", 431);
        } else {
          PlainError(res, "400 Bad Request", 400);
        }
        co_await WriteResponse(this, s->stream, res, false, false);
        break;
      }
    }
    s->headers_seen = true;
    auto& msg = parser.get();
    const std::string method(msg.method_string());
    const std::string target(msg.target());
    const bool head = method == "HEAD";
    const bool has_body =
        msg.chunked() || (parser.content_length() && *parser.content_length() > 0);
    bool body_read = false;
    bool keep_alive = msg.keep_alive();

    auto parsed = ParseTarget(target);
    if (!parsed) {
      Response res;
      PlainError(res, "400 Bad Request", 400);
      co_await WriteResponse(this, s->stream, res, head, false);
      break;
    }
    std::string clean = CleanPath(parsed->path);
    const bool path_clean = clean == parsed->path;
    std::vector<HeaderField> headers;
    headers.reserve(16);
    for (const auto& f : msg) headers.push_back({f.name_string(), f.value()});
    Request req(method, target, std::move(clean), parsed->query, std::move(headers), s->remote_ip);
    req.set_tls(IsTLSStream(static_cast<Stream*>(nullptr)));
    Response res;
    const Plan plan = Decide(req, path_clean, res);
    bool feed_refused = false;
    if (!plan.answer_now && plan.route->pattern == kFeedPath && IsFeedUpgrade(msg)) {
      // Browsers send any page's origin along: only the dashboard's own may open the feed.
      if (req.HasHeader("Origin") && IsForeignOrigin(req.Header("Origin"), req.Header("Host"))) {
        logging::Error(logging::kCatWebSocket, kServerComponent,
                       "WebSocket Upgrade fehlgeschlagen: %v",
                       "websocket: request origin not allowed by Upgrader.CheckOrigin");
        res = Response();
        AddCORS(res);
        PlainError(res, "Forbidden", 403);
        feed_refused = true;
        keep_alive = false;
      } else {
        FeedUpgrade up{feed_.get(), CredentialOf(req),
                       [this](std::function<void()> job) { pool_.Submit(std::move(job)); }, s};
        // Shutdown closes it at once, as an idle connection.
        s->idle = true;
        co_await ServeFeedConnection(s->stream, parser.release(), std::move(up));
        break;
      }
    }
    if (!plan.answer_now && !feed_refused) {
      const size_t limit = plan.route->body_limit;
      bool too_large = parser.content_length() && *parser.content_length() > limit;
      if (!too_large && has_body) {
        if (EqualsIgnoreCase(msg[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          lowest.expires_after(options_.write_timeout);
          auto [ec, n] = co_await http::async_write(s->stream, cont, kTuple);
          (void)n;
          if (ec) break;
        }
        parser.body_limit(limit);
        const beast::error_code ec =
            co_await ReadBody(s->stream, s->buffer, parser, options_.body_timeout);
        if (ec == http::error::body_limit) {
          too_large = true;
        } else if (ec) {
          break;
        }
        req.set_body(std::move(parser.get().body()));
        body_read = true;
      }
      if (too_large) {
        res = Response();
        AddCORS(res);
        if (plan.route->too_large) {
          plan.route->too_large(res);
        } else {
          PlainError(res, "Anfrage zu gross", 413);
        }
        linger = co_await WriteResponse(this, s->stream, res, head, false);
        break;
      }
      lowest.expires_never();
      req.set_client_gone_probe([fd = lowest.socket().native_handle()] { return PeerClosed(fd); });
      const Route& route = *plan.route;
      if (route.quick) {
        RunHandler(route, req, res);
      } else if (route.hashes_passwords && method == "POST") {
        co_await OnPoolOf(&password_pool_, [&] { RunHandler(route, req, res); });
      } else if (pool_.TryEnter()) {
        // A slot of the pool, on this thread: the other threads of the context keep the io.
        RunHandler(route, req, res);
        pool_.Leave();
      } else {
        co_await OnSlot([&] { RunHandler(route, req, res); });
      }
      if (res.delay() > util::Nanos::zero()) co_await Delay(res.delay());
    } else if (has_body) {
      // A refused request's small body is read and dropped so the connection stays usable;
      // a larger one is not worth reading, and the connection ends with the answer.
      const auto length = parser.content_length();
      if (length && *length <= kDrainLimit && keep_alive) {
        parser.body_limit(kDrainLimit);
        const beast::error_code ec =
            co_await ReadBody(s->stream, s->buffer, parser, options_.body_timeout);
        if (ec) keep_alive = false;
        body_read = !ec;
      } else {
        keep_alive = false;
      }
    }
    if (s->closing || shutting_down()) keep_alive = false;
    const bool written = co_await WriteResponse(this, s->stream, res, head, keep_alive);
    if (!written) break;
    if (!keep_alive) {
      linger = has_body && !body_read;
      break;
    }
  }
  beast::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (linger) {
    // The client may still be sending the body we did not read; closing now would reset the
    // connection and lose the answer. Drain for a moment (bounded) after the final answer.
    lowest.expires_after(std::min<util::Nanos>(options_.body_timeout, std::chrono::seconds(1)));
    std::array<char, 16 * 1024> scratch;
    size_t drained = 0;
    while (drained < (size_t{4} << 20)) {
      auto [rec, n] = co_await lowest.async_read_some(net::buffer(scratch), kTuple);
      if (rec) break;
      drained += n;
    }
  }
  lowest.close();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() = default;

void Server::Handle(std::string pattern, Methods methods, Handler handler, size_t body_limit,
                    std::string method_error) {
  impl_->Handle(
      Route{std::move(pattern), methods, std::move(method_error), body_limit, std::move(handler)});
}

void Server::Handle(Route route) { impl_->Handle(std::move(route)); }

util::Result<> Server::Listen() { return impl_->Listen(); }
util::Result<> Server::Serve() { return impl_->Serve(); }
util::Result<> Server::Start() {
  if (auto r = impl_->Listen(); !r.ok()) return r;
  return impl_->Serve();
}
void Server::GracefulShutdown() { impl_->GracefulShutdown(); }
void Server::GracefulRestart(const std::string& reason) { impl_->GracefulRestart(reason); }
int Server::port() const { return impl_->port(); }
Sessions& Server::sessions() { return impl_->sessions(); }
WalletLock& Server::wallet_lock() { return impl_->wallet_lock(); }
void Server::LoadMasterConfig() { impl_->LoadMasterConfig(); }
void Server::LoadAutoUpdateSetting() { impl_->LoadAutoUpdateSetting(); }
void Server::LoadLightWallets() { impl_->LoadLightWallets(); }
void Server::UnlockRestoredWallets() { impl_->wallet_lock().UnlockRestoredWallets(); }
size_t Server::held_answers() const { return impl_->held_answers(); }

size_t Server::queued_password_requests() const { return impl_->queued_password_requests(); }

LiveFeed& Server::live_feed() { return impl_->live_feed(); }

const util::Error& Server::ErrServerClosed() {
  static const util::Error kClosed("http: Server closed");
  return kClosed;
}

}  // namespace zovuduv::api
