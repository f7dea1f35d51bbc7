/*
 * Declares accessors that each hand out a RecordClass by mutable reference. The reference matters:
 * create_record_type in record.cpp completes such an object in place, storing its doc text, getset
 * table and type there, and the finished Python type keeps pointers into it. Work on the
 * referenced object, not on a copy of it.
 */
#pragma once
// The field tables of the model classes: each class's name, documentation,
// signature, constructor and fields, made once.

#include "models/record.hpp"

namespace orvane::bindings::models {

RecordClass& exchange_config_class();
RecordClass& order_book_subscription_params_class();
RecordClass& symbol_class();
RecordClass& candle_class();
RecordClass& trade_class();
RecordClass& order_response_class();
RecordClass& order_update_class();
RecordClass& position_class();
RecordClass& position_data_class();
RecordClass& exchange_position_class();
RecordClass& balance_class();
RecordClass& order_class();
RecordClass& level_class();
RecordClass& local_order_book_update_class();
RecordClass& order_book_snapshot_class();
RecordClass& order_size_class();
RecordClass& runtime_config_class();
RecordClass& stop_params_class();
RecordClass& order_params_class();
RecordClass& opened_trade_class();
RecordClass& float_with_time_class();
RecordClass& performance_class();
RecordClass& active_order_class();
RecordClass& active_order_params_class();
RecordClass& manager_runtime_config_class();
RecordClass& symbol_info_class();

}  // namespace orvane::bindings::models
