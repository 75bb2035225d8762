// What counting costs a request: the counting alone (two clock readings, a counter and a histogram
// observation under a route's cached children) beside a whole routed request of the lightest kind (an
// inline handler through the router and its responder, counting included), single-threaded and from
// several threads at once on the same route (the counters are shared atomics).
#include <benchmark/benchmark.h>

#include "internal/orv42/metrics/metrics.h"
#include "internal/orv42/web/transport/router.h"

namespace {

using orv42::metrics::RouteCounters;

void BM_CountOneRequest(benchmark::State& state) {
  const RouteCounters& route = orv42::metrics::ForRoute("/bench/counted");
  for (auto _ : state) {
    const auto started = orv42::metrics::Stopwatch::now();
    route.Observe(200, orv42::metrics::SecondsSince(started));
  }
}
BENCHMARK(BM_CountOneRequest)->Threads(1)->Threads(2);

void BM_RoutedRequest(benchmark::State& state) {
  static orv42::web::Router* router = [] {
    auto* made = new orv42::web::Router();
    made->Handle("/bench/routed", orv42::web::Handler([](const orv42::web::Request&) {
                   orv42::web::Response r;
                   r.body = "ok";
                   return r;
                 }));
    made->Handle("/", orv42::web::Handler([](const orv42::web::Request&) { return orv42::web::Response{}; }));
    return made;
  }();
  orv42::web::Request request;
  request.method = "GET";
  request.path = "/bench/routed";
  request.target = request.path;
  for (auto _ : state) {
    router->Serve(request, orv42::web::Responder([](orv42::web::Response response) {
                    benchmark::DoNotOptimize(response.body.data());
                  }));
  }
}
BENCHMARK(BM_RoutedRequest)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
