// RuntimeConfig's constructor: its arguments converted in signature order,
// then checked, then kept with their defaults.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/constructors.hpp"
#include "models/types.hpp"
#include "orvane/datasource/topic.hpp"

namespace orvane::bindings::models {

namespace {

constexpr std::size_t kArguments = 14;

// The arguments on their way into the record: those it keeps only once
// checked, and those whose conversion waits for the other arguments' types
// to be checked (null: not given).
struct GivenConfig {
  RuntimeConfig v;
  std::vector<std::string> datasource_topics;
  std::optional<std::string> permutation_id, api_key, api_secret;
  std::optional<bool> periodic_resync;
  PyObject* exchange_keys = nullptr;
  PyObject* start_time = nullptr;
  PyObject* end_time = nullptr;
  PyObject* data_count = nullptr;
  PyObject* cache_path = nullptr;
};

// The arguments converted, in signature order; those whose conversion
// waits are only checked for their type. False with the error set.
bool convert_arguments(PyObject* const (&a)[kArguments], GivenConfig& g) {
  RuntimeConfig& v = g.v;
  if (!convert_argument(a[0], "mode", v.mode) || !convert_argument(a[1], "datasource_topics", g.datasource_topics) ||
      !convert_argument(a[2], "candle_topics", v.candle_topics) ||
      !convert_argument(a[3], "active_order_interval", v.active_order_interval) ||
      (given(a[4]) && !convert_argument(a[4], "permutation_id", g.permutation_id)) ||
      (given(a[5]) && !convert_argument(a[5], "api_key", g.api_key)) ||
      (given(a[6]) && !convert_argument(a[6], "api_secret", g.api_secret)))
    return false;
  if (g.exchange_keys && !PyUnicode_Check(g.exchange_keys)) {
    wrong_argument(g.exchange_keys, "str", "exchange_keys");
    return false;
  }
  if (given(a[8]) && !convert_argument(a[8], "initial_capital", v.initial_capital)) return false;
  if (g.start_time && !is_datetime(g.start_time)) {
    if (!PyErr_Occurred()) wrong_argument(g.start_time, "datetime", "start_time");
    return false;
  }
  if (g.end_time && !is_datetime(g.end_time)) {
    if (!PyErr_Occurred()) wrong_argument(g.end_time, "datetime", "end_time");
    return false;
  }
  if (g.data_count && !PyIndex_Check(g.data_count)) {
    wrong_argument(g.data_count, "int", "data_count");
    return false;
  }
  if (g.cache_path && !PyUnicode_Check(g.cache_path)) {
    wrong_argument(g.cache_path, "str", "cache_path");
    return false;
  }
  if (given(a[13])) {
    if (!PyBool_Check(a[13])) {
      wrong_argument(a[13], "bool", "periodic_resync");
      return false;
    }
    g.periodic_resync = a[13] == Py_True;
  }
  return true;
}

// The conversions that waited for the types to be checked.
bool convert_checked_arguments(GivenConfig& g) {
  RuntimeConfig& v = g.v;
  if (g.start_time && !convert_argument(g.start_time, "start_time", v.start_time.emplace())) return false;
  if (g.end_time && !convert_argument(g.end_time, "end_time", v.end_time.emplace())) return false;
  if (g.data_count && !convert_argument(g.data_count, "data_count", v.data_count.emplace())) return false;
  if (g.exchange_keys && !Conv<std::string>::from_py(g.exchange_keys, v.exchange_keys.emplace())) return false;
  return true;
}

// The values a run cannot take: Paper mode, a topic refused, a key without
// its secret.
bool refuse_values(const GivenConfig& g) {
  if (g.v.mode == RuntimeMode::Paper) {
    set_plain_exception("Invalid mode passed in. Runtime currently does not support Paper mode");
    return false;
  }
  for (const std::string& topic : g.v.candle_topics) {
    if (auto refused = refused_candle_topic(topic)) {
      set_plain_exception(*refused);
      return false;
    }
  }
  for (const std::string& topic : g.datasource_topics) {
    if (auto refused = refused_datasource_topic(topic)) {
      set_plain_exception(*refused);
      return false;
    }
  }
  if (g.api_key.has_value() != g.api_secret.has_value()) {
    set_plain_exception("Api key passed in without Api secret or vice versa!");
    return false;
  }
  return true;
}

// The key, secret and label kept where given, and the data-series topics
// without their paging parameters.
void keep_values(GivenConfig& g) {
  RuntimeConfig& v = g.v;
  if (g.api_key) {
    v.api_key = std::move(*g.api_key);
    v.api_secret = std::move(*g.api_secret);
  }
  if (g.permutation_id) v.permutation_id = std::move(*g.permutation_id);
  v.datasource_topics.reserve(g.datasource_topics.size());
  for (const std::string& topic : g.datasource_topics) v.datasource_topics.push_back(datasource::DatasourceTopicHijacker::recreate_paginateless_topic(topic));
}

// A topic given twice is refused.
bool refuse_repeated_topics(const GivenConfig& g) {
  if (const auto twice = repeated_topic(g.v.candle_topics)) {
    set_plain_exception("Invalid topic passed in for candle topic: " + twice.listed_twice() +
                        "; each topic is given once");
    return false;
  }
  // Named as written.
  if (const auto twice = repeated_topic(g.datasource_topics, &datasource::DatasourceTopicHijacker::canonical_topic)) {
    set_plain_exception("Invalid topic passed in for datasource topic: " + twice.listed_twice() +
                        " (its paging parameters aside, its parameters in any order, its empty parameters "
                        "dropped); each topic is given once");
    return false;
  }
  return true;
}

// The cache folder, where given and usable as a path. False with the error
// set (a warning turned into one).
bool keep_cache_path(GivenConfig& g) {
  if (g.cache_path) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(g.cache_path, &n)) {
      g.v.cache_path.emplace(p, static_cast<std::size_t>(n));
    } else {
      // Unusable as a path: say so rather than drop it silently.
      PyErr_Clear();
      if (PyErr_WarnEx(PyExc_UserWarning,
                       "cache_path cannot be encoded as UTF-8 text and is ignored; nothing is cached",
                       1) < 0)
        return false;
    }
  }
  return true;
}

}  // namespace

PyObject* new_runtime_config(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[kArguments];
  if (!bind_arguments("RuntimeConfig",
                      {"mode", "datasource_topics", "candle_topics", "active_order_interval", "permutation_id",
                       "api_key", "api_secret", "exchange_keys", "initial_capital", "start_time", "end_time",
                       "data_count", "cache_path", "periodic_resync"},
                      4, args, kwargs, a))
    return nullptr;
  GivenConfig g;
  g.exchange_keys = given(a[7]) ? a[7] : nullptr;
  g.start_time = given(a[9]) ? a[9] : nullptr;
  g.end_time = given(a[10]) ? a[10] : nullptr;
  g.data_count = given(a[11]) ? a[11] : nullptr;
  g.cache_path = given(a[12]) ? a[12] : nullptr;
  if (!convert_arguments(a, g) || !convert_checked_arguments(g) || !refuse_values(g)) return nullptr;
  keep_values(g);
  if (!refuse_repeated_topics(g) || !keep_cache_path(g)) return nullptr;
  g.v.periodic_resync = g.periodic_resync.value_or(false);
  return to_python(std::move(g.v));
}

}  // namespace orvane::bindings::models
