"""Every order of every market a strategy can name, as it reaches the wire.

The markets probe (scripts/markets_table.py) hands each market's client a
market, a limit, a stop and a stop-limit order, each a buy (a stop rising to
its trigger) and a sell (a stop falling to it), as a live run builds them,
against the local data service, which records each request's method, path,
query and body. Each case either sends the request the exchange documents
for that kind of order (the fields stated below), or is refused before
anything is sent with the error stated. The markets table of
docs/exchanges-and-markets.md is generated from the same probe, so its orders
column is checked against these rows too.
"""

from __future__ import annotations

import json
import sys
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import parse_qsl

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import markets_table  # noqa: E402

ENVIRONMENT = "mainnet"  # every market's client accepts it
ANY = object()  # a field that must be there, whatever its value


@dataclass(frozen=True)
class Sends:
    method: str
    path: str
    fields: dict  # the fields of query and body (nested ones as "outer.inner") that must hold these values
    absent: tuple = ()  # fields that must not be sent


@dataclass(frozen=True)
class Refused:
    error: str
    whole: bool = True  # else the error begins with it


# The probe's orders: a buy below the market price of 40000 (a stop rising
# to 50000, its limit 50100), a sell above it (a stop falling to 30000, its
# limit 29900). Client order ids are "probe" + kind + side, letters only.
PRICES = {
    "limit_buy": {"price": 30000}, "limit_sell": {"price": 50000},
    "stop_buy": {"trigger": 50000, "up": True}, "stop_sell": {"trigger": 30000, "up": False},
    "stop_limit_buy": {"trigger": 50000, "price": 50100, "up": True},
    "stop_limit_sell": {"trigger": 30000, "price": 29900, "up": False},
}
CASES = tuple(f"{k}_{s}" for k in markets_table.ORDER_KINDS for s in markets_table.SIDES)


def _id(case: str) -> str:
    return "probe" + case.replace("_", "")


def _num(v: float) -> str:
    return f"{v:g}"


def _refusals(market: str, kinds=("market", "limit", "stop", "stop_limit"), stop_refusal: str | None = None,
              stop_whole: bool = True) -> dict:
    """The refusals of a market's kinds: market and limit orders the engine
    does not build there, stop orders the market takes none of, and a stop
    without a limit where no candle topic gives the market price."""
    out = {}
    for case in CASES:
        kind = case.rsplit("_", 1)[0]
        if kind not in kinds:
            continue
        if kind == "market":
            out[case] = Refused(f"Market orders are not supported on {market}")
        elif kind == "limit":
            out[case] = Refused(f"Limit orders are not supported on {market}")
        elif stop_refusal is not None:
            out[case] = Refused(f"{market} takes no stop orders: {stop_refusal}", stop_whole)
        else:
            out[case] = Refused(f"No market price for BTC/{'USD' if market.endswith('Inverse') else 'USDT'} on "
                                f"{market}: no candle topic feeds {market}", whole=False)
    return out


def _bybit_v5(path: str, category: str, symbol: str, qty: str, cases=CASES) -> dict:
    """Bybit's v5 order (and Zoomex's copy of it): a conditional order is a
    Market or Limit order with triggerPrice; spot marks it with orderFilter
    and takes no triggerDirection, the others take triggerDirection 1 (rising)
    or 2 (falling)."""
    out = {}
    for case in cases:
        p, side = PRICES.get(case, {}), case.rsplit("_", 1)[1]
        fields = {"category": category, "symbol": symbol, "qty": qty, "side": side.title(),
                  "orderType": "Limit" if "price" in p else "Market", "orderLinkId": _id(case)}
        absent = ["stop_price"]
        if "price" in p:
            fields["price"] = _num(p["price"])
        else:
            absent.append("price")
        if "trigger" in p:
            fields["triggerPrice"] = _num(p["trigger"])
            if category == "spot":
                fields["orderFilter"] = "StopOrder"
                absent.append("triggerDirection")
            else:
                fields["triggerDirection"] = 1 if p["up"] else 2
        else:
            absent.append("triggerPrice")
        out[case] = Sends("POST", path, fields, tuple(absent))
    return out


def _kucoin_futures(symbol: str, size) -> dict:
    out = {}
    for case in ("stop_limit_buy", "stop_limit_sell"):
        p, side = PRICES[case], case.rsplit("_", 1)[1]
        out[case] = Sends("POST", "/api/v1/orders", {
            "symbol": symbol, "clientOid": _id(case), "side": side, "type": "limit", "price": p["price"],
            "stop": "up" if p["up"] else "down", "stopPriceType": "TP", "stopPrice": p["trigger"], "size": size})
    return out


def _gate_linear() -> dict:
    out = {}
    for case in ("stop_limit_buy", "stop_limit_sell"):
        p, buy = PRICES[case], case.endswith("buy")
        out[case] = Sends("POST", "/api/v4/futures/usdt/price_orders", {
            "initial.contract": "BTC_USDT", "initial.size": 100 if buy else -100, "initial.price": _num(p["price"]),
            "initial.tif": "gtc", "trigger.strategy_type": 0, "trigger.price_type": 0,
            "trigger.price": _num(p["trigger"]), "trigger.rule": 1 if p["up"] else 2})
    return out


def _binance_stop_limits(path: str, types: dict) -> dict:
    out = {}
    for case in ("stop_limit_buy", "stop_limit_sell"):
        p, side = PRICES[case], case.rsplit("_", 1)[1]
        out[case] = Sends("POST", path, {
            "type": types[case], "side": side.upper(), "stopPrice": _num(p["trigger"]), "price": _num(p["price"]),
            "timeInForce": "GTC", "quantity": ANY, "newClientOrderId": _id(case)})
    return out


def _binance_linear_plain() -> dict:
    out = {}
    for case in ("market_buy", "market_sell", "limit_buy", "limit_sell"):
        side = case.rsplit("_", 1)[1]
        fields = {"symbol": "BTCUSDT", "side": side.upper(), "quantity": "0.01", "newClientOrderId": _id(case),
                  "type": "LIMIT" if case.startswith("limit") else "MARKET"}
        if case.startswith("limit"):
            fields.update(price=_num(PRICES[case]["price"]), timeInForce="GTC")
        out[case] = Sends("POST", "/fapi/v1/order", fields)
    return out


def _okx_linear_plain() -> dict:
    out = {}
    for case in ("market_buy", "market_sell", "limit_buy", "limit_sell"):
        fields = {"side": case.rsplit("_", 1)[1], "clOrdId": _id(case),
                  "ordType": "limit" if case.startswith("limit") else "market"}
        if case.startswith("limit"):
            fields["px"] = _num(PRICES[case]["price"])
        out[case] = Sends("POST", "/api/v5/trade/order", fields)
    return out


def _bitget_plain() -> dict:
    out = {}
    for case in ("market_buy", "market_sell", "limit_buy", "limit_sell"):
        fields = {"symbol": "BTCUSDT", "side": case.rsplit("_", 1)[1], "size": "0.01", "clientOid": _id(case),
                  "orderType": "limit" if case.startswith("limit") else "market"}
        if case.startswith("limit"):
            fields["price"] = _num(PRICES[case]["price"])
        out[case] = Sends("POST", "/api/v2/mix/order/place-order", fields)
    return out


OKX_WHY = ("OKX takes trigger orders only through its algo-order endpoint (/api/v5/trade/order-algo), which this "
           "engine does not have")
BINANCE_USDM_WHY = ("Binance USD-M takes them only through its algo-order endpoint (/fapi/v1/algoOrder), which this "
                    "engine does not have")
GATE_SPOT_WHY = "Gate takes spot trigger orders only through /api/v4/spot/price_orders, which this engine does not have"
GATE_INVERSE_WHY = ("Gate takes trigger orders on BTC-settled futures only through /api/v4/futures/btc/price_orders, "
                    "which this engine does not have")
KUCOIN_SPOT_WHY = ("KuCoin takes spot stop orders only through its stop-order endpoint (/api/v1/stop-order), which "
                   "this engine does not have")
BITGET_WHY = ("Bitget takes trigger orders only through its plan-order endpoint (/api/v2/mix/order/place-plan-order), "
              "which this engine does not have")
ZOOMEX_INVERSE_WHY = "the inverse order endpoint this engine sends to (/private/v1/order/create/inverse) carries no trigger"

# Every case of every market: what it sends, or its refusal.
ROWS: dict[str, dict] = {
    "BinanceSpot": {**_refusals("BinanceSpot", ("market", "limit", "stop")),
                    **_binance_stop_limits("/api/v3/order", {"stop_limit_buy": "STOP_LOSS_LIMIT",
                                                             "stop_limit_sell": "STOP_LOSS_LIMIT"})},
    "BinanceLinear": {**_binance_linear_plain(),
                      **_refusals("BinanceLinear", ("stop", "stop_limit"), BINANCE_USDM_WHY)},
    "BinanceInverse": {**_refusals("BinanceInverse", ("market", "limit", "stop")),
                       **_binance_stop_limits("/dapi/v1/order", {"stop_limit_buy": "STOP", "stop_limit_sell": "STOP"})},
    "BybitSpot": {**_refusals("BybitSpot", ("market", "limit", "stop")),
                  **_bybit_v5("/v5/order/create", "spot", "BTCUSDT", "0.01", ("stop_limit_buy", "stop_limit_sell"))},
    "BybitLinear": _bybit_v5("/v5/order/create", "linear", "BTCUSDT", "0.01"),
    "BybitInverse": {**_refusals("BybitInverse", ("market", "limit", "stop")),
                     **_bybit_v5("/v5/order/create", "inverse", "BTCUSD", "100", ("stop_limit_buy", "stop_limit_sell"))},
    "OkxSpot": {**_refusals("OkxSpot", ("market", "limit")),
                **_refusals("OkxSpot", ("stop", "stop_limit"), OKX_WHY)},
    "OkxLinear": {**_okx_linear_plain(), **_refusals("OkxLinear", ("stop", "stop_limit"), OKX_WHY)},
    "OkxInverse": {**_refusals("OkxInverse", ("market", "limit")),
                   **_refusals("OkxInverse", ("stop", "stop_limit"), OKX_WHY)},
    "KucoinSpot": {**_refusals("KucoinSpot", ("market", "limit")),
                   **_refusals("KucoinSpot", ("stop", "stop_limit"), KUCOIN_SPOT_WHY)},
    "KucoinLinear": {**_refusals("KucoinLinear", ("market", "limit", "stop")), **_kucoin_futures("XBTUSDTM", 100)},
    "KucoinInverse": {**_refusals("KucoinInverse", ("market", "limit", "stop")), **_kucoin_futures("XBTUSDM", 100)},
    "GateIoSpot": {**_refusals("GateIoSpot", ("market", "limit")),
                   **_refusals("GateIoSpot", ("stop", "stop_limit"), GATE_SPOT_WHY)},
    "GateIoLinear": {**_refusals("GateIoLinear", ("market", "limit", "stop")), **_gate_linear()},
    "GateIoInverse": {**_refusals("GateIoInverse", ("market", "limit")),
                      **_refusals("GateIoInverse", ("stop", "stop_limit"), GATE_INVERSE_WHY)},
    "ZoomexLinear": _bybit_v5("/cloud/trade/v3/order/create", "linear", "BTCUSDT-Perp", "0.01"),
    "ZoomexInverse": {**_refusals("ZoomexInverse", ("market", "limit")),
                      **_refusals("ZoomexInverse", ("stop", "stop_limit"), ZOOMEX_INVERSE_WHY)},
    "BitgetLinear": {**_bitget_plain(), **_refusals("BitgetLinear", ("stop", "stop_limit"), BITGET_WHY)},
}

def _path(market: str, path: str) -> str:
    """The exchange's own path of a request the local service got under the
    exchange's prefix there."""
    prefix = next(p for e, p in markets_table.REST_PREFIXES.items() if market.upper().startswith(e))
    return path[len(prefix):] if prefix and path.startswith(prefix) else path


@pytest.fixture(scope="module")
def facts():
    markets, _engine = markets_table.collect()
    return {m.name: m for m in markets}


def _fields(sent: markets_table.Sent) -> dict:
    """The query and body of a request as one flat mapping."""
    out: dict = dict(sent.query)
    body = sent.body.strip()
    if body.startswith("{"):
        def walk(prefix: str, value) -> None:
            if isinstance(value, dict):
                for k, v in value.items():
                    walk(f"{prefix}{k}.", v)
            else:
                out[prefix[:-1]] = value
        walk("", json.loads(body))
    elif body:
        out.update(parse_qsl(body, keep_blank_values=True))
    return out


def _check(market: str, case: str, got: markets_table.OrderCase, want) -> list[str]:
    problems = []
    if isinstance(want, Refused):
        if got.sent:
            problems.append(f"{case}: sent {[str(s) for s in got.sent]}, want refused with {want.error!r}")
        elif got.refusal is None or not (got.refusal == want.error if want.whole else got.refusal.startswith(want.error)):
            problems.append(f"{case}: refused with {got.refusal!r}, want {want.error!r}")
        return problems
    if got.refusal is not None:
        return [f"{case}: refused with {got.refusal!r}"]
    if len(got.sent) != 1:
        return [f"{case}: sent {[str(s) for s in got.sent]}, want one {want.method} {want.path}"]
    sent = got.sent[0]
    if (sent.method, _path(market, sent.path)) != (want.method, want.path):
        problems.append(f"{case}: sent {sent}, want {want.method} {want.path}")
    fields = _fields(sent)
    for key, value in want.fields.items():
        if key not in fields:
            problems.append(f"{case}: no {key} in {fields}")
        elif value is not ANY and (fields[key] != value or isinstance(fields[key], bool) != isinstance(value, bool)):
            problems.append(f"{case}: {key} is {fields[key]!r}, want {value!r}")
    problems += [f"{case}: {key} sent ({fields[key]!r})" for key in want.absent if key in fields]
    return problems


@pytest.mark.parametrize("market", ROWS)
def test_each_order_is_sent_in_the_documented_form_or_refused_before_sending(facts, market):
    assert set(ROWS[market]) == set(CASES), market
    cases = facts[market].environments[ENVIRONMENT].cases
    problems = [p for case in CASES for p in _check(market, case, cases[case], ROWS[market][case])]
    # No order closes more than its own quantity.
    problems += [f"{case}: closePosition sent" for case in CASES
                 for sent in cases[case].sent if "closePosition" in _fields(sent)]
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("market", ROWS)
def test_the_generated_orders_column_lists_the_kinds_sent(facts, market):
    sent = [markets_table.KIND_TEXT[k] for k in markets_table.ORDER_KINDS
            if all(isinstance(ROWS[market][f"{k}_{s}"], Sends) for s in markets_table.SIDES)]
    assert markets_table._orders(facts[market]) == (", ".join(sent) or "none")


def test_every_market_a_strategy_can_name_has_a_row(facts):
    assert set(ROWS) == set(facts)
