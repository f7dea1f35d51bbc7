/*
 * Checks how OKX order messages are read, how the login and subscription texts are built, and how
 * a read order becomes the unified update. Orders start from one fixture: order_members() holds a
 * complete order as raw JSON values, order_json() applies a test's edits, and read_order() or
 * read_message() parses the text. The conversion tests hand the parsed order to into_unified()
 * with the push's arguments and a one-entry symbol table from symbols(). Expected sizes, prices
 * and times trace back to the fixture's values, so changing one of those shifts results in several
 * tests.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exchanges_ws/clients/okx.hpp"
#include "exchanges_ws/okx/models.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "support.hpp"

namespace exchanges_ws::okx {
namespace {

using models::Message;
using models::OkxOrder;
using testing::Edits;

// One order as OKX's "orders" channel pushes it, every documented key present.
const std::vector<std::pair<std::string, std::string>>& order_members() {
  // Values are raw JSON, so a string carries its own quotes and a list or object stands bare. The
  // sequence matters as well: the array form of an order is built by walking this vector, so
  // entries must stay in the order in which the model declares its fields.
  static const std::vector<std::pair<std::string, std::string>> members = {
      {"instType", R"("SWAP")"}, {"instId", R"("ETH-USDT-SWAP")"}, {"tgtCcy", R"("")"}, {"ccy", R"("")"},
      {"ordId", R"("680800019749904384")"}, {"clOrdId", R"("cl1")"}, {"algoClOrdId", R"("")"}, {"algoId", R"("")"},
      {"tag", R"("")"}, {"px", R"("2500.5")"}, {"sz", R"("3")"}, {"notionalUsd", R"("7501.5")"},
      {"ordType", R"("limit")"}, {"side", R"("buy")"}, {"posSide", R"("net")"}, {"tdMode", R"("cross")"},
      {"accFillSz", R"("1")"}, {"fillNotionalUsd", R"("")"}, {"avgPx", R"("2500.1")"}, {"state", R"("partially_filled")"},
      {"lever", R"("10")"}, {"pnl", R"("0")"}, {"feeCcy", R"("USDT")"}, {"fee", R"("-0.05")"}, {"rebateCcy", R"("USDT")"},
      {"rebate", R"("0")"}, {"category", R"("normal")"}, {"uTime", R"("1700000001000")"}, {"cTime", R"("1700000000000")"},
      {"source", R"("")"}, {"reduceOnly", R"("false")"}, {"cancelSource", R"("")"}, {"quickMgnType", R"("")"},
      {"stpId", R"("")"}, {"stpMode", R"("cancel_maker")"}, {"attachAlgoClOrdId", R"("")"}, {"lastPx", R"("2500.2")"},
      {"isTpLimit", R"("false")"}, {"slTriggerPx", R"("")"}, {"slTriggerPxType", R"("")"}, {"tpOrdPx", R"("")"},
      {"tpTriggerPx", R"("")"}, {"tpTriggerPxType", R"("")"}, {"slOrdPx", R"("")"}, {"fillPx", R"("2500.3")"},
      {"tradeId", R"("t1")"}, {"fillSz", R"("1")"}, {"fillTime", R"("1700000001000")"}, {"fillPnl", R"("0")"},
      {"fillFee", R"("-0.05")"}, {"fillFeeCcy", R"("USDT")"}, {"execType", R"("M")"}, {"fillPxVol", R"("")"},
      {"fillPxUsd", R"("")"}, {"fillMarkVol", R"("")"}, {"fillFwdPx", R"("")"}, {"fillMarkPx", R"("2500")"},
      {"amendSource", R"("")"}, {"reqId", R"("")"}, {"amendResult", R"("")"}, {"code", R"("0")"}, {"msg", R"("")"},
      {"pxType", R"("")"}, {"pxUsd", R"("")"}, {"pxVol", R"("")"}, {"linkedAlgoOrd", R"({"algoId":""})"},
      {"attachAlgoOrds", R"([])"}};
  return members;
}

// The order object with some members replaced (raw JSON), removed (nullopt
// value) or added at the end.
std::string order_json(const testing::Edits& edits = {}) { return testing::object_json(order_members(), edits); }

// Reads the unedited fixture and checks one field of each kind: text, number, enum, blank
// optional, time and flag. The debug text is checked in pieces, its start, one optional number and
// its end, so fields in between can change without touching this test.
TEST(OkxOrder, ReadsTheDocumentedPushShape) {
  auto o = models::read_order(order_json());
  // The streamed text is evaluated only on failure, so error() is not called on a good result.
  // ASSERT leaves the test here, which keeps the dereferences below from running on a failed read.
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->inst_id, "ETH-USDT-SWAP");
  EXPECT_EQ(o->px, 2500.5);
  EXPECT_EQ(o->sz, 3.0);
  EXPECT_EQ(o->state, models::OrderStatus::PartiallyFilled);
  EXPECT_EQ(o->side, models::OrderSide::Buy);
  EXPECT_EQ(o->lever, 10.0);
  // A blank number reads as no value, which is kept apart from a zero.
  EXPECT_EQ(o->fill_notional_usd, std::nullopt);
  EXPECT_EQ(o->c_time, 1700000000000U);
  EXPECT_EQ(o->u_time, 1700000001000U);
  EXPECT_EQ(o->fill_time, 1700000001000U);
  EXPECT_FALSE(o->reduce_only);
  const OkxOrder copy = *o;
  EXPECT_EQ(copy, *o);
  const std::string text = models::debug_string(*o);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("OkxOrder { inst_type: \"SWAP\", inst_id: \"ETH-USDT-SWAP\"", 0), 0U) << text;
  EXPECT_NE(text.find("px: Some(2500.5)"), std::string::npos) << text;
  EXPECT_NE(text.find("linked_algo_ord: LinkedAlgoOrd { algo_id: \"\" }, attach_algo_ords: [] }"), std::string::npos)
      << text;
}

// Runs a table of single deviations from the fixture through read_order(), then checks a
// duplicated key and the values that absent or blank members end up with.
TEST(OkxOrder, FieldRulesDefaultsAndRefusals) {
  using E = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // One deviation from the complete order and the outcome it must have.
  struct Case {
    const char* what;
    E edits;
    const char* error;  // substring of the read error; nullptr: reads
  };
  // Each row edits a fresh copy of the fixture, so rows do not affect one another. Where two
  // required keys are gone, instType and tag, the error must name instType, the one declared
  // first. A key in the wrong case counts as unknown and is skipped, which is why InstType ends in
  // a missing-field error and not in a match.
  const std::vector<Case> cases = {
      {"optional number blank", {{"px", R"("")"}}, nullptr},
      {"exponent", {{"px", R"("1e3")"}}, nullptr},
      {"number as JSON number", {{"px", "1.5"}}, "expected a string"},
      {"null is refused", {{"px", "null"}}, "expected a string"},
      {"required number blank", {{"sz", R"("")"}}, ""},
      {"defaults when absent", {{"sz", std::nullopt}, {"uTime", std::nullopt}, {"reduceOnly", std::nullopt}}, nullptr},
      {"fractional fill size", {{"fillSz", R"("0.5")"}}, nullptr},
      {"fractional leverage", {{"lever", R"("2.5")"}}, nullptr},
      {"blank leverage", {{"lever", R"("")"}}, nullptr},
      {"flag with a capital", {{"reduceOnly", R"("True")"}}, ""},
      {"flag as JSON boolean", {{"reduceOnly", "true"}}, "expected a string"},
      {"side in capitals", {{"side", R"("SELL")"}}, nullptr},
      {"unknown state", {{"state", R"("nope")"}}, "unknown variant"},
      {"missing required", {{"instType", std::nullopt}}, "missing field `instType`"},
      {"first missing in order", {{"instType", std::nullopt}, {"tag", std::nullopt}}, "missing field `instType`"},
      {"key case counts", {{"instType", std::nullopt}, {"InstType", R"("SWAP")"}}, "missing field `instType`"},
      {"unknown keys skipped", {{"extra", R"({"a":[null]})"}}, nullptr},
      {"attached list null", {{"attachAlgoOrds", "null"}}, "expected a sequence"},
      {"linked null", {{"linkedAlgoOrd", "null"}}, "struct LinkedAlgoOrd"},
      {"linked empty", {{"linkedAlgoOrd", "{}"}}, "missing field `algoId`"},
      {"algo element lacks a key",
       {{"attachAlgoOrds",
         R"([{"tpTriggerPxType":"","slTriggerPxType":"","tpTriggerPx":"","tpOrdPx":"","slTriggerPx":"","slOrdPx":"","sz":"","attachAlgoClOrdId":"","amendPxOnTriggerType":"","attachAlgoId":""}])"}},
       "missing field `tpOrdKind`"},
      {"algo size as number",
       {{"attachAlgoOrds",
         R"([{"tpTriggerPxType":"","slTriggerPxType":"","tpTriggerPx":"","tpOrdPx":"","slTriggerPx":"","slOrdPx":"","sz":1,"attachAlgoClOrdId":"","amendPxOnTriggerType":"","attachAlgoId":"","tpOrdKind":""}])"}},
       "expected a string"},
  };
  for (const auto& c : cases) {
    auto o = models::read_order(order_json(c.edits));
    if (c.error == nullptr) {
      EXPECT_TRUE(o) << c.what << ": " << o.error().to_string();
    } else {
      // The next line calls error(), which needs a failed read, so an order that reads against
      // expectation ends the whole test here, while the other checks in this loop let the
      // remaining rows run.
      ASSERT_FALSE(o) << c.what;
      EXPECT_NE(o.error().to_string().find(c.error), std::string::npos) << c.what << ": " << o.error().to_string();
    }
  }
  // A duplicate fails even when the field has a default.
  const std::string dup = order_json().substr(0, order_json().size() - 1) + R"(,"fee":"1"})";
  // The text is the complete object with its closing brace cut off, a second fee member appended
  // and the brace put back. The fixture already has a fee of -0.05, so the reader must refuse
  // instead of letting the first or the last one win.
  auto d = models::read_order(dup);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().to_string().find("duplicate field `fee`"), std::string::npos);

  // An absent sz takes the default 0.0, although a blank one is refused in the table above; a
  // blank px gives no value. The fill size of 0.5 must survive as a fraction and not be cut to an
  // integer.
  auto defaults = models::read_order(order_json({{"sz", std::nullopt}, {"px", R"("")"}, {"fillSz", R"("0.5")"}}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->sz, 0.0);
  EXPECT_EQ(defaults->px, std::nullopt);
  EXPECT_EQ(defaults->fill_sz, 0.5);
}

// Orders and their attached algo orders may also come as plain arrays whose values are matched by
// position. Both forms must give equal results, and an array that is one value short must be
// refused with the expected length in the error.
TEST(OkxOrder, ArrayFormsOfOrdersAndAlgoOrders) {
  // The array form gives the fields in declared order.
  std::string values = "[";
  // At the first value the text is only the opening bracket, size 1, so no comma is written before
  // it.
  for (const auto& [k, v] : order_members()) values += (values.size() > 1 ? "," : "") + v;
  auto full = models::read_order(values + "]");
  ASSERT_TRUE(full) << full.error().to_string();
  // Equality with the object form holds only while the fixture lists its members in the declared
  // field order.
  EXPECT_EQ(*full, *models::read_order(order_json()));
  // The last value is an empty list without a comma of its own, so the last comma in the text is
  // the one before it. Cutting there removes exactly one value and leaves 66 of the 67.
  const auto last_comma = values.rfind(',');
  auto short_one = models::read_order(values.substr(0, last_comma) + "]");
  ASSERT_FALSE(short_one);
  EXPECT_NE(short_one.error().to_string().find("struct OkxOrder with 67 elements"), std::string::npos);

  const std::string algo = R"(["a","b","c","d","e","f","g","h","i","j","k"])";
  // One list mixes both forms: the first element is an array, the second an object. The array's
  // eleventh value, k, must land in tp_ord_kind, and the object's sz must read as the text 7.
  auto with_algo = models::read_order(order_json({{"attachAlgoOrds", "[" + algo + R"(,{"tpTriggerPxType":"1","slTriggerPxType":"2","tpTriggerPx":"3","tpOrdPx":"4","slTriggerPx":"5","slOrdPx":"6","sz":"7","attachAlgoClOrdId":"8","amendPxOnTriggerType":"9","attachAlgoId":"10","tpOrdKind":"11"}])"}}));
  ASSERT_TRUE(with_algo) << with_algo.error().to_string();
  ASSERT_EQ(with_algo->attach_algo_ords.size(), 2U);
  EXPECT_EQ(with_algo->attach_algo_ords[0].tp_ord_kind, "k");
  EXPECT_EQ(with_algo->attach_algo_ords[1].sz, "7");
  auto ten = models::read_order(order_json({{"attachAlgoOrds", R"([["a","b","c","d","e","f","g","h","i","j"]])"}}));
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().to_string().find("struct AlgoOrder with 11 elements"), std::string::npos);
}

// A message is tried as an event reply or as a push. Valid JSON that fits neither gives one
// general error, while text that is not valid JSON gives an error with a position.
TEST(OkxMessage, EventRepliesPushesAndNoMatch) {
  auto login = models::read_message(R"({"event":"login","code":"0","msg":"","connId":"a1"})");
  ASSERT_TRUE(login);
  // The reply sits two variants deep, a Login inside an Operation inside the Message. std::get
  // throws when another alternative is held, so this line checks the kind of reply along with its
  // contents.
  EXPECT_EQ(std::get<models::Login>(std::get<models::Operation>(*login)), (models::Login{"0", "", "a1"}));
  auto error = models::read_message(R"({"event":"error","code":"1","msg":"x","connId":"a1"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<models::ErrorEvent>(std::get<models::Operation>(*error)), (models::ErrorEvent{"1", "x", "a1"}));
  // OKX's own answer carries the channel under "arg"; "args" reads too.
  for (const char* text : {R"({"event":"subscribe","arg":{"channel":"orders","instType":"SWAP"},"connId":"a1"})",
                           R"({"event":"subscribe","args":{"channel":"orders","instType":"SWAP"},"connId":"a1"})"}) {
    auto sub = models::read_message(text);
    ASSERT_TRUE(sub) << text;
    const auto& args = std::get<models::Subscribe>(std::get<models::Operation>(*sub)).args;
    EXPECT_EQ(args.channel, "orders");
    EXPECT_EQ(args.inst_type, "SWAP");
    EXPECT_EQ(args.inst_id, std::nullopt);
  }

  // Three allowances at once: instId may be null, the order list may be empty, and whitespace
  // after the object, here a newline, is accepted.
  auto empty = models::read_message(R"({"arg":{"channel":"orders","instType":"SWAP","instId":null},"data":[]})" "\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<models::Response>(*empty).data.empty());

  // Each text is valid JSON with one thing wrong: the event name in capitals, a code given as a
  // number, a subscribe reply without its arguments, a push without a channel, and a push whose
  // channel is null.
  const char* no_match[] = {
      R"({"event":"LOGIN","code":"0","msg":"","connId":"a1"})",
      R"({"event":"login","code":0,"msg":"","connId":"a1"})",
      R"({"event":"subscribe","connId":"a1"})",
      R"({"arg":{"instType":"SWAP"},"data":[]})",
      R"({"arg":{"channel":null},"data":[]})",
  };
  for (const char* text : no_match) {
    auto m = models::read_message(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().to_string(), "data did not match any variant of untagged enum Message") << text;
  }
  auto syntax = models::read_message("pong");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().has_position());
  // Anything but whitespace after the object spoils the whole message, even though the part before
  // it would read.
  EXPECT_FALSE(models::read_message(R"({"arg":{"channel":"orders"},"data":[]}x)"));
}

// One bad order must not cost the others in the same push: it is left out, counted and reported in
// a single warning.
TEST(OkxMessage, AnUnreadableOrderIsSetAsideAndTheRestDelivered) {
  // Three orders: the plain fixture, one with an unknown state, and one with order id 3.
  const std::string push = R"({"arg":{"channel":"orders","instType":"SWAP"},"data":[)" + order_json() + "," +
                           order_json({{"state", R"("nope")"}}) + "," + order_json({{"ordId", R"("3")"}}) + "]}";
  // The result is produced inside the callable given to warnings_of(), so an empty optional holds
  // its place until then.
  std::optional<lx_core::Result<models::Message, lx_core::serde::JsonError>> m;
  const auto warned = testing::warnings_of([&] { m.emplace(models::read_message(push)); });
  ASSERT_TRUE(*m) << m->error().to_string();
  const auto& r = std::get<models::Response>(**m);
  ASSERT_EQ(r.data.size(), 2U);
  // The third order sent is now the second kept, so the survivors stay in sequence and close the
  // gap.
  EXPECT_EQ(r.data[1].ord_id, "3");
  EXPECT_EQ(r.data.skipped, 1U);
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find("unknown variant `nope`"), std::string::npos) << warned[0];
}

// ---------------------------------------------------------------- login and subscription

TEST(OkxMessages, LoginFollowsThePublishedRecipe) {
  // The quote in the key and the backslash in the passphrase make the login text depend on correct
  // JSON escaping. The second channel, other, is there to show that the subscription text below
  // still asks for orders alone.
  connector::ConnectionOptions o{"key\"1", "secret", "pass\\word", {"orders", "other"}, false};
  // The time is passed in as whole seconds, so the signature and the full text can be compared
  // exactly.
  const std::string login = client::login_message(o, 1700000000);
  // Computed here from the recipe: HMAC-SHA256 over timestamp + "GET/users/self/verify", Base64.
  const std::string sign = lx_exchanges::common::base64_encode(
      lx_exchanges::common::HmacSha256Key("secret").sign_raw("1700000000GET/users/self/verify"));
  // An HMAC-SHA256 digest has 32 bytes: ten groups of three and two bytes over, so Base64 gives 40
  // plus 4 characters, the last of them one padding sign.
  ASSERT_EQ(sign.size(), 44U);
  EXPECT_EQ(sign.back(), '=');
  EXPECT_EQ(login, R"({"args":[{"apiKey":"key\"1","passphrase":"pass\\word","sign":")" + sign +
                       R"(","timestamp":"1700000000"}],"op":"login"})");
  // One second later both the timestamp member and the signature over it differ, so a login text
  // belongs to its own second.
  EXPECT_NE(client::login_message(o, 1700000001), login);
  EXPECT_EQ(client::make_subscription_message(o), R"({"args":[{"channel":"orders","instType":"SWAP"}],"op":"subscribe"})");
  EXPECT_EQ(client::make_subscription_message(o).size(), 66U);
  // Base64 against RFC 4648's vectors.
  EXPECT_EQ(lx_exchanges::common::base64_encode("foob"), "Zm9vYg==");
  // Five bytes leave two over after a group of three, hence one padding sign; foob above leaves
  // one and gets two signs, foobar below leaves none.
  EXPECT_EQ(lx_exchanges::common::base64_encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(lx_exchanges::common::base64_encode("foobar"), "Zm9vYmFy");
}

// A login reply counts as refused when its code is not 0, and an error event counts as refused
// too. An order push is never taken for a refusal.
TEST(OkxMessages, RefusalsAreErrorsAndFailedLogins) {
  // Each text must be a readable message, since the result is dereferenced at once.
  auto read = [](const char* text) { return *models::read_message(text); };
  EXPECT_FALSE(client::refusal(read(R"({"event":"login","code":"0","msg":"","connId":"a"})")));
  EXPECT_TRUE(client::refusal(read(R"({"event":"login","code":"60009","msg":"Login failed.","connId":"a"})")));
  EXPECT_TRUE(client::refusal(read(R"({"event":"error","code":"60012","msg":"Invalid request","connId":"a"})")));
  EXPECT_FALSE(client::refusal(read(R"({"arg":{"channel":"orders"},"data":[]})")));
}

// ---------------------------------------------------------------- conversion

OkxOrder order_with(std::vector<std::pair<std::string, std::optional<std::string>>> edits) {
  auto o = models::read_order(order_json(edits));
  // ASSERT returns without a value and would not compile in a function that returns an order, so
  // this check only records the failure.
  EXPECT_TRUE(o) << o.error().to_string();
  return *o;
}

// Builds a table that knows ETH/USDT alone, so a conversion that looks up any other pair fails.
// The multiplier turns contracts into coin size, with nullopt leaving them unscaled, and the
// precision is the number of decimals kept.
PairSymbolInfo symbols(std::optional<double> multiplier, std::uint8_t precision) {
  UnifiedSymbolInfo info;
  info.symbol = CurrencyPair("ETH", "USDT");
  info.quanto_multiplier = multiplier;
  info.quantity_precision = precision;
  return PairSymbolInfo{{info.symbol, info}};
}

TEST(OkxConversion, FillsEveryFieldOfTheUpdate) {
  // The push names no instrument here, so the pair can come only from the order's own instId.
  models::SubscribeResponseArguments arg{"orders", std::nullopt, std::nullopt, std::nullopt, "SWAP"};
  auto u = client::into_unified(order_with({}), arg, symbols(0.1, 2));
  ASSERT_TRUE(u) << u.error().debug();
  EXPECT_EQ(u->symbol, CurrencyPair("ETH", "USDT"));
  EXPECT_EQ(u->order_type, lx_core::domain::exchanges::entities::OrderType::Kind::Limit);
  EXPECT_EQ(u->time_in_force, lx_core::domain::exchanges::entities::TimeInForce::GTC);
  EXPECT_EQ(u->exchange_order_id, "680800019749904384");
  EXPECT_EQ(u->client_order_id, "cl1");
  EXPECT_EQ(u->order_time, *lx_core::utils::time::get_datetime_from_millis(1700000000000));
  EXPECT_EQ(u->updated_time, *lx_core::utils::time::get_datetime_from_millis(1700000001000));
  // 3 contracts times 0.1 is 0.30000000000000004 as a plain double product and would fail this
  // exact comparison; the size has to be brought to the two decimals of the table first.
  EXPECT_EQ(u->size, 0.3);
  EXPECT_EQ(u->filled_size, 0.1);
  // Subtracting the doubles 0.3 and 0.1 gives 0.19999999999999998, which cut toward zero at two
  // decimals would become 0.19. This check therefore also guards the way the remainder is worked
  // out.
  EXPECT_EQ(u->remain_size, 0.2);
  EXPECT_EQ(u->price, 2500.1);  // the fills' average
  EXPECT_EQ(u->status, models::OrderStatus::PartiallyFilled);
  EXPECT_EQ(u->exchange, lx_core::domain::exchanges::entities::Exchange::OkxLinear);
  EXPECT_FALSE(u->is_reduce_only);
  EXPECT_FALSE(u->is_hedge_mode);
}

// Goes through the choices the conversion makes: order type and time in force, size scaling, which
// price counts, the status of a cancelled order, hedge mode, and which instrument names the pair.
TEST(OkxConversion, TypesSizesPricesAndPairs) {
  using lx_core::domain::exchanges::entities::OrderType;
  using lx_core::domain::exchanges::entities::TimeInForce;
  // The push names BTC while the fixture order names ETH, and the table holds only ETH. Every
  // conversion below that succeeds has thus used the order's own instrument.
  const models::SubscribeResponseArguments arg{"orders", "BTC-USDT-SWAP", std::nullopt, std::nullopt, "SWAP"};
  struct TypeCase {
    const char* ord_type;
    OrderType::Kind kind;
    TimeInForce tif;
  };
  // The market type is matched by letter case, so Market falls through to a limit order. Time in
  // force is taken from the whole name: optimal_limit_ioc contains ioc but still gives GTC, as any
  // name without a rule does here.
  for (const auto& c : std::vector<TypeCase>{{"market", OrderType::Kind::Market, TimeInForce::GTC},
                                             {"Market", OrderType::Kind::Limit, TimeInForce::GTC},
                                             {"post_only", OrderType::Kind::Limit, TimeInForce::PostOnly},
                                             {"FOK", OrderType::Kind::Limit, TimeInForce::FOK},
                                             {"ioc", OrderType::Kind::Limit, TimeInForce::IOC},
                                             {"optimal_limit_ioc", OrderType::Kind::Limit, TimeInForce::GTC}}) {
    auto u = client::into_unified(order_with({{"ordType", std::string("\"") + c.ord_type + "\""}}), arg, symbols(1, 0));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->order_type, OrderType(c.kind)) << c.ord_type;
    EXPECT_EQ(u->time_in_force, c.tif) << c.ord_type;
  }
  // Sizes: contracts times the multiplier, cut toward zero.
  auto cut = client::into_unified(order_with({{"sz", R"("3")"}, {"accFillSz", R"("0")"}}), arg, symbols(0.5, 0));
  // 3 times 0.5 is 1.5, and with no decimals kept the cut gives 1, where rounding would give 2.
  EXPECT_EQ(cut->size, 1.0);
  auto plain = client::into_unified(order_with({{"sz", R"("5")"}, {"accFillSz", R"("2")"}}), arg, symbols(std::nullopt, 0));
  EXPECT_EQ(plain->size, 5.0);
  EXPECT_EQ(plain->filled_size, 2.0);
  EXPECT_EQ(plain->remain_size, 3.0);
  // Price: the fills' average once something filled (the last fill's where
  // the average is blank); before, px, else fillPx; an average with nothing
  // filled is no price.
  EXPECT_EQ(client::into_unified(order_with({}), arg, symbols(1, 0))->price, 2500.1);
  // The fixture has one contract filled, so a blank average leads to the last fill's 2500.3 and
  // not to the order's own 2500.5.
  EXPECT_EQ(client::into_unified(order_with({{"avgPx", R"("")"}}), arg, symbols(1, 0))->price, 2500.3);
  // Only the filled amount is zeroed; the fixture's average of 2500.1 stays in place, so the next
  // checks show that it is ignored.
  const std::pair<std::string, std::optional<std::string>> unfilled{"accFillSz", R"("0")"};
  EXPECT_EQ(client::into_unified(order_with({unfilled}), arg, symbols(1, 0))->price, 2500.5);
  EXPECT_EQ(client::into_unified(order_with({unfilled, {"px", R"("")"}}), arg, symbols(1, 0))->price, 2500.3);
  // With nothing filled and neither px nor fillPx, the price becomes 0.0 and the conversion still
  // succeeds.
  EXPECT_EQ(client::into_unified(order_with({unfilled, {"px", R"("")"}, {"fillPx", std::nullopt}}), arg, symbols(1, 0))
                ->price,
            0.0);
  // A cancel after part of it filled.
  const auto ended = client::into_unified(order_with({{"state", R"("canceled")"}}), arg, symbols(1, 0));
  // The same canceled state gives two results: with 1 of 3 contracts filled it is a partial fill
  // that was cancelled, with none filled a plain cancel.
  EXPECT_EQ(ended->status, models::OrderStatus::PartiallyFilledCancelled);
  EXPECT_EQ(ended->price, 2500.1);
  EXPECT_EQ(client::into_unified(order_with({unfilled, {"state", R"("canceled")"}}), arg, symbols(1, 0))->status,
            models::OrderStatus::Cancelled);
  // Hedge mode from the position side, in any letter case.
  EXPECT_TRUE(client::into_unified(order_with({{"posSide", R"("LONG")"}}), arg, symbols(1, 0))->is_hedge_mode);
  EXPECT_TRUE(client::into_unified(order_with({{"posSide", R"("Short")"}}), arg, symbols(1, 0))->is_hedge_mode);
  // The pair is the order's own instrument, not the push's...
  auto own = client::into_unified(order_with({}), arg, symbols(1, 0));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->symbol, CurrencyPair("ETH", "USDT"));
  // ...which serves when the order names none.
  auto fallback = client::into_unified(order_with({{"instId", R"("")"}}), arg, symbols(1, 0));
  // The failure is itself the proof: a blank instId makes the conversion take BTC from the push,
  // which the table does not know, and the detail names that pair.
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().detail, "Could not retrieve symbol info for BTCUSDT");
  // The error's text is a general one; the pair that was not found appears only in detail.
  EXPECT_EQ(fallback.error().to_string(), "Failed to parse and handle message from exchange");
  auto none = client::into_unified(order_with({}), arg, PairSymbolInfo{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "Could not retrieve symbol info for ETHUSDT");
}

// OKX writes "" in a number field with no value: an unfilled order's
// "avgPx", "fillPx", "fillSz" and "fillTime". Its creation and its cancel
// read, whole, at the order's own price.
TEST(OkxConversion, AnUnfilledOrderWithBlankFillFieldsIsDelivered) {
  const models::SubscribeResponseArguments arg{"orders", std::nullopt, std::nullopt, std::nullopt, "SWAP"};
  // Size and px keep their fixture values, so the order still has its own price of 2500.5 to fall
  // back on.
  const Edits unfilled = {{"accFillSz", R"("0")"}, {"avgPx", R"("")"},    {"fillPx", R"("")"}, {"fillSz", R"("")"},
                          {"fillTime", R"("")"},  {"tradeId", R"("")"},  {"fillNotionalUsd", R"("")"}};
  for (const auto& [state, status] : {std::pair{"live", models::OrderStatus::Created},
                                      std::pair{"canceled", models::OrderStatus::Cancelled}}) {
    // A copy for each state, so that the state added in one pass does not carry over to the next.
    Edits edits = unfilled;
    edits.emplace_back("state", std::string("\"") + state + "\"");
    const std::string push = R"({"arg":{"channel":"orders","instType":"SWAP"},"data":[)" + order_json(edits) + "]}";
    std::optional<lx_core::Result<Message, lx_core::serde::JsonError>> m;
    // An order that cannot be read is set aside with a warning and the message still succeeds, so
    // the absence of warnings and the list size of 1 below together show that this order was kept.
    EXPECT_TRUE(testing::warnings_of([&] { m.emplace(models::read_message(push)); }).empty()) << state;
    ASSERT_TRUE(*m) << m->error().to_string();
    const auto* response = std::get_if<models::Response>(&**m);
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->data.size(), 1U) << state;
    EXPECT_EQ(response->data.front().avg_px, std::nullopt);
    EXPECT_EQ(response->data.front().fill_sz, std::nullopt);
    auto u = client::into_unified(response->data.front(), arg, symbols(1, 0));
    ASSERT_TRUE(u) << u.error().debug();
    EXPECT_EQ(u->status, status) << state;
    EXPECT_EQ(u->price, 2500.5) << state;
    EXPECT_EQ(u->filled_size, 0.0);
  }
}

// Seeded: every number member that may hold no value made "", "0" or left
// out, with or without a fill: the record reads, and its price is the fills'
// average once something filled, else the order's own.
TEST(OkxConversion, MembersWithoutValueNeverDropTheRecord) {
  const models::SubscribeResponseArguments arg{"orders", std::nullopt, std::nullopt, std::nullopt, "SWAP"};
  // The members px, sz and accFillSz are left out of this list: px must survive as the last price
  // to fall back on, a blank sz is refused, and accFillSz is passed separately because it decides
  // whether something filled.
  const std::vector<std::string> blank = {"avgPx", "fillPx",  "fillSz", "fillTime", "notionalUsd", "fillNotionalUsd",
                                          "lever", "pnl",     "fee",    "rebate",   "lastPx",      "fillPnl",
                                          "fillFee"};
  for (const auto& round : testing::no_value_rounds(blank, "accFillSz", 88)) {
    auto o = models::read_order(order_json(round.edits));
    ASSERT_TRUE(o) << order_json(round.edits) << ": " << o.error().to_string();
    auto u = client::into_unified(*o, arg, symbols(1, 0));
    ASSERT_TRUE(u) << u.error().debug();
    // The conditions stand in order of precedence. The filled amount comes first because a round
    // may keep avgPx with nothing filled, and then 2500.5 is due. With a fill, a round that loses
    // avgPx but keeps fillPx expects 2500.3, and one that loses both expects px again.
    const double expected = round.nothing_filled      ? 2500.5
                            : round.kept("avgPx")     ? 2500.1
                            : round.kept("fillPx")    ? 2500.3
                                                      : 2500.5;
    // The edited record is printed on a mismatch, so a failing round can be reproduced from its
    // text.
    EXPECT_EQ(u->price, expected) << order_json(round.edits);
  }
}

}  // namespace
}  // namespace exchanges_ws::okx
