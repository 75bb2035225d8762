// One area of the web service: a group of routes with the store they share. An area is built from an
// AreaContext, the part of the frame it may use, and registers its routes as rules in the route
// table; it never sees the server that owns it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "internal/orv42/audit/audit.h"
#include "internal/orv42/web/frame/config.h"
#include "internal/orv42/web/frame/page_set.h"
#include "internal/orv42/web/frame/routes.h"
#include "internal/orv42/web/transport/clock.h"
#include "internal/orv42/web/transport/http.h"
#include "internal/orv42/web/transport/work_queue.h"

namespace orv42::web {

struct AreaContext {
  const audit::Logger& audit;
  const TokenGuard& guard;
  const ServerConfig& config;
  // Timers of the stores, and the executor that waits (long polls, callbacks) run on.
  Clock& clock;
  boost::asio::io_context& io;
  // The worker pool of memory-hard derivations and the queue of file saves.
  WorkQueue& work;
  WorkQueue& files;
  // The queue of calls to a store shared by several replicas; null when the stores are this
  // process's own.
  WorkQueue* store;
  // The base of links handed out in answers to this request.
  std::function<std::string(const Request&)> baseURL;
  Pages& pages;
};

// Runs fn where the stores may be called: at once without a shared store, else on the store queue
// (beyond its capacity: the follow-up of work it admitted), so that the thread asking (an I/O thread)
// never calls the store itself; only a stopped queue, as the service ends, leaves fn to run here.
// For completions that arrive on the I/O thread (a callback's answer) and must change the store.
inline void WithStores(const AreaContext& context, std::function<void()> fn) {
  if (context.store == nullptr || !context.store->Post(fn)) fn();
}

// For an entry of a shared store made by this replica: runs fn on the store queue once the entry's
// lifetime has passed (a second later, for replicas' clocks a little apart). The store drops the entry
// by itself; fn lets the replica that made it remove it with a line in its trail (should this replica
// go first, the entry goes without the line). Without a shared store nothing is scheduled: this
// process's stores time their entries out themselves.
inline void AtSharedDeadline(const AreaContext& context, Clock::Duration lifetime, std::function<void()> fn) {
  if (context.store == nullptr) return;
  (void)context.clock.After(lifetime + std::chrono::seconds(1), [store = context.store, fn = std::move(fn)] {
    if (!store->Post(fn)) fn();
  });
}

class Area {
 public:
  virtual ~Area() = default;
  virtual void RegisterRoutes(RouteTable& routes) = 0;
};

}  // namespace orv42::web
