/*
 * Checks the exchange error types through their public interface: the text forms, the wait
 * attached to a rate limit, equality, and the passage to and from the general error. Most tests
 * build a value, render or convert it, and compare the result with an exact literal, so a change
 * of one space or comma in the output fails here. The tests share no state and can run in any
 * order.
 */
#include "lx_core/domain/exchanges/common/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace lx_core::domain::exchanges::common {
namespace {

using K = ExchangeErrorKind;

TEST(ExchangeErrorType, DebugNamesEveryKind) {
  // Bare kinds convert implicitly to the type, and a bare RateLimit carries no wait, hence None.
  // The duration text picks its unit by size: 1500 ms prints as 1.5s, 250 ms stays 250ms, and zero
  // prints as 0ns.
  const std::pair<ExchangeErrorType, const char*> cases[] = {
      {K::Unknown, "Unknown"},
      {K::Timeout, "Timeout"},
      {K::Send, "Send"},
      {K::RateLimit, "RateLimit(None)"},
      {K::OrderNotFound, "OrderNotFound"},
      {K::OrderCompleted, "OrderCompleted"},
      {K::InsufficientFunds, "InsufficientFunds"},
      {K::InvalidOrder, "InvalidOrder"},
      {K::Authentication, "Authentication"},
      {K::ParsingError, "ParsingError"},
      {K::ServiceUnavailable, "ServiceUnavailable"},
      {K::UnviableParameter, "UnviableParameter"},
      {ExchangeErrorType::rate_limit(RetryDuration::from_secs(1800)), "RateLimit(Some(1800s))"},
      {ExchangeErrorType::rate_limit(RetryDuration::from_millis(1500)), "RateLimit(Some(1.5s))"},
      {ExchangeErrorType::rate_limit(RetryDuration{}), "RateLimit(Some(0ns))"},
      {ExchangeErrorType::rate_limit(RetryDuration::from_chrono(std::chrono::milliseconds(250))),
       "RateLimit(Some(250ms))"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(type.debug(), text);
  // Pins the numeric value of the kind as well as its name: the twelve bare kinds in the table fit
  // the values 0 to 11.
  EXPECT_EQ(static_cast<int>(K::UnviableParameter), 11);
}

TEST(ExchangeErrorType, RateLimitWithoutAndWithZeroWaitDiffer) {
  const ExchangeErrorType none = ExchangeErrorType::rate_limit();
  const ExchangeErrorType zero = ExchangeErrorType::rate_limit(RetryDuration::from_secs(0));
  // A missing wait and a wait of zero are different values, so equality must look at the wait and
  // not only at the kind.
  EXPECT_NE(none, zero);
  EXPECT_EQ(none, ExchangeErrorType(K::RateLimit));
  EXPECT_TRUE(zero.is(K::RateLimit));
  EXPECT_EQ(zero.retry_after(), RetryDuration{});
  EXPECT_NE(ExchangeErrorType(K::Timeout), ExchangeErrorType(K::Send));
}

TEST(RetryDuration, NormalisesAndConverts) {
  // Whole seconds are carried out of the nanoseconds: 2'500'000'000 ns is 2 s plus 500'000'000 ns,
  // and 1 + 2 gives 3 s.
  EXPECT_EQ(RetryDuration(1, 2'500'000'000u), RetryDuration(3, 500'000'000));
  // A negative duration is clamped to zero, as the seconds are unsigned.
  EXPECT_EQ(RetryDuration::from_chrono(std::chrono::seconds(-5)), RetryDuration{});
  EXPECT_EQ(RetryDuration::from_chrono(std::chrono::minutes(30)), RetryDuration::from_secs(1800));
  EXPECT_EQ(RetryDuration(2, 5).to_chrono(), std::chrono::nanoseconds(2'000'000'005));
  // This many seconds cannot be held as a nanosecond count, so the conversion stops at the maximum
  // instead of wrapping.
  EXPECT_EQ(RetryDuration::from_secs(~0ull).to_chrono(), std::chrono::nanoseconds::max());
  const RetryDuration max(~0ull, 3'000'000'000u);  // carry past the largest count saturates
  EXPECT_EQ(max.secs(), ~0ull);
  // The 3'000'000'000 ns leave a remainder of 0 after the carry, so this value shows that
  // saturation sets the nanoseconds to their maximum too.
  EXPECT_EQ(max.subsec_nanos(), 999'999'999u);
}

TEST(ExchangeError, DisplayAndDebugForms) {
  struct Case {
    ExchangeError error;
    const char* display;
    const char* debug;
  };
  // The display form leaves out what is absent: an empty message drops the "Message:" part and a
  // missing code drops the suffix, while a code of 0 is still printed. The debug form prints all
  // three fields in every case.
  const Case cases[] = {
      {{K::Authentication, "invalid key", std::nullopt},
       "Type: Authentication Message: invalid key",
       R"(ExchangeError { error_type: Authentication, message: "invalid key", code: None })"},
      {{ExchangeErrorType::rate_limit(), "", std::nullopt},
       "Type: RateLimit",
       R"(ExchangeError { error_type: RateLimit(None), message: "", code: None })"},
      {{K::RateLimit, "IP banned by Binance", std::nullopt},
       "Type: RateLimit Message: IP banned by Binance",
       R"(ExchangeError { error_type: RateLimit(None), message: "IP banned by Binance", code: None })"},
      {{ExchangeErrorType::rate_limit(RetryDuration::from_secs(1800)),
        "Your IP has been either temporarily banned by Zoomex.", std::nullopt},
       "Type: RateLimit (retry after 1800 s) Message: Your IP has been either temporarily banned by Zoomex.",
       R"(ExchangeError { error_type: RateLimit(Some(1800s)), message: "Your IP has been either temporarily banned by Zoomex.", code: None })"},
      {{K::RateLimit, "TOO_MANY_REQUETS", -1003},
       "Type: RateLimit Message: TOO_MANY_REQUETS (code -1003)",
       R"(ExchangeError { error_type: RateLimit(None), message: "TOO_MANY_REQUETS", code: Some(-1003) })"},
      {{K::Unknown, "ok?", 0}, "Type: Unknown Message: ok? (code 0)",
       R"(ExchangeError { error_type: Unknown, message: "ok?", code: Some(0) })"},
      // Line breaks and quotes are kept in the display form, escaped in the debug form.
      {{K::InvalidOrder, "bad \"qty\"\nline 2", 7},
       "Type: InvalidOrder Message: bad \"qty\"\nline 2 (code 7)",
       R"(ExchangeError { error_type: InvalidOrder, message: "bad \"qty\"\nline 2", code: Some(7) })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ExchangeError, PrettyDebugForm) {
  // Each wrapper around a value opens its own level of four spaces and ends with a comma, so 1800s
  // sits three levels deep, while None stays on one line.
  const ExchangeError with_wait{ExchangeErrorType::rate_limit(RetryDuration::from_secs(1800)), "x", std::nullopt};
  EXPECT_EQ(with_wait.debug(true),
            "ExchangeError {\n"
            "    error_type: RateLimit(\n"
            "        Some(\n"
            "            1800s,\n"
            "        ),\n"
            "    ),\n"
            "    message: \"x\",\n"
            "    code: None,\n"
            "}");
  const ExchangeError with_code{K::Timeout, "", -5};
  EXPECT_EQ(with_code.debug(true),
            "ExchangeError {\n"
            "    error_type: Timeout,\n"
            "    message: \"\",\n"
            "    code: Some(\n"
            "        -5,\n"
            "    ),\n"
            "}");
}

TEST(ExchangeError, SendCarriesTheDiagnosticText) {
  const ExchangeError plain = ExchangeError::send(lx_core::Error("Unable to send GET request abc"));
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(plain, (ExchangeError{K::Send, "Unable to send GET request abc", std::nullopt}));

  lx_core::Error chained = lx_core::Error("connection refused").context("Unable to send POST request 42");
  const ExchangeError e = ExchangeError::send(std::move(chained));
  EXPECT_TRUE(e.error_type.is(K::Send));
  // The newest context comes first and the original error follows as its cause, so flattening the
  // chain into one message loses neither text.
  EXPECT_EQ(e.message, "Unable to send POST request 42\n\nCaused by:\n    connection refused");
  EXPECT_FALSE(e.code.has_value());
}

// Returns an exchange error where the result type holds the general error; that this compiles is
// part of the check.
lx_core::Res<int> fails_with(ExchangeError e) { return lx_core::err(std::move(e)); }

TEST(ExchangeError, ConvertsIntoTheGeneralError) {
  const ExchangeError e{K::OrderNotFound, "gone", -2013};
  EXPECT_EQ(e.to_error().message(), "Type: OrderNotFound Message: gone (code -2013)");
  EXPECT_TRUE(e.to_error().causes().empty());
  // The kind survives the conversion for callers that must tell kinds apart.
  const lx_core::Error general = e.to_error();
  // The source is a named local so that it is still alive when the pointer is dereferenced below.
  const auto* back = general.downcast<ExchangeError>();
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(lx_core::Error("plain").downcast<ExchangeError>(), nullptr);
  // A Result of the general error accepts an exchange error directly.
  const auto r = fails_with(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), e.to_string());
}

// Each unequal case changes one field of the base, so a comparison that skipped that field would
// fail on its own line.
TEST(ExchangeError, EqualityComparesEveryField) {
  const ExchangeError base{K::InvalidOrder, "m", 1};
  EXPECT_EQ(base, (ExchangeError{K::InvalidOrder, "m", 1}));
  EXPECT_NE(base, (ExchangeError{K::InvalidOrder, "m", std::nullopt}));
  EXPECT_NE(base, (ExchangeError{K::InvalidOrder, "n", 1}));
  EXPECT_NE(base, (ExchangeError{K::Unknown, "m", 1}));
}

}  // namespace
}  // namespace lx_core::domain::exchanges::common
