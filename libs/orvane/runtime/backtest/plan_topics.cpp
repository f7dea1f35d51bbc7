// The planning stage of a backtest's set-up: every topic once, its file
// read and what it lacks for the window and its history decided, before
// anything is asked of the data service.

#include <unordered_set>
#include <utility>

#include "lx_core/log/log.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/setup_stages.hpp"

namespace orvane::runtime::setup {
namespace {

constexpr std::string_view kTarget = "orvane::runtime";
using datasource::DatasourceTopicHijacker;

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

}  // namespace

lx_core::Res<std::vector<TopicPlan>> plan_topics(const Params& p, const std::optional<std::string>& directory,
                                                 const std::shared_ptr<rows::RowStore>& store) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  if (auto check = DatasourceTopicHijacker::from_vec(p.datasource_topics); !check) {
    return lx_core::err(std::move(check).error());
  }
  // The files read and written are those of the data service this run asks.
  std::optional<CacheSource> source;
  if (directory) {
    auto address = datasource::resolve_rest_address("");
    if (!address) return lx_core::err(std::move(address).error());
    source = cache_source(*address);
    if (!source) return lx_core::err(fail("The data service's address has no host (DATASOURCE_RESTFUL_HOST)"));
    LX_INFO(kTarget, "Reading the cache files of the data service at " + source->address + " in " + *directory);
  }

  std::vector<TopicPlan> plans;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string key) {
    if (!seen.insert(key).second) return;
    TopicPlan plan;
    plan.candle = is_candle_topic(key);
    plan.block = !plan.candle && is_block_topic(key);
    if (source) plan.file_name = cache_file_name(key, source->tag);
    plan.key = std::move(key);
    plans.push_back(std::move(plan));
  };
  for (const auto& t : p.datasource_topics) add(paginateless(t));
  for (const auto& t : p.candle_topics) add(t);

  for (auto& plan : plans) {
    if (plan.candle) continue;
    if (auto r = plan_series_questions(plan, start_ms, end_ms, p.data_count); !r) {
      return lx_core::err(std::move(r).error());
    }
  }
  for (auto& plan : plans) plan_topic(plan, directory, start_ms, end_ms, p.data_count, store);
  return plans;
}

}  // namespace orvane::runtime::setup
