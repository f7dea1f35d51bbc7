"""The fake exchange's OKX (v5, linear swaps) and Bitget (v2, USDT futures)
REST interfaces: signature checks, the order life cycle with its pushes,
positions and balance, refusals, and the REST faults on their paths."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import random
from datetime import datetime, timezone

import pytest

from testing.fake_exchange import AccountKeys, start_exchange

KEY, SECRET, PASSPHRASE = "key-1", "secret-1", "pass-1"
NOW = 1_717_200_000_000


@pytest.fixture
async def fake():
    exchange = await start_exchange([AccountKeys(KEY, SECRET, PASSPHRASE)], now_ms=lambda: NOW,
                                    pairs=("BTC/USDT", "ETH/USDT"))
    exchange.control.set_mark("BTCUSDT", "40000")
    yield exchange
    await exchange.close()


def b64_hmac(secret: str, text: str) -> str:
    return base64.b64encode(hmac.new(secret.encode(), text.encode(), hashlib.sha256).digest()).decode()


class Okx:
    """Requests signed as OKX documents it, written apart from the fake's code."""
    name = "okx"
    place, cancel, detail = "/api/v5/trade/order", "/api/v5/trade/cancel-order", "/api/v5/trade/order"
    pending, positions = "/api/v5/trade/orders-pending", "/api/v5/account/positions"

    @staticmethod
    def headers(method, path, body="", *, key=KEY, secret=SECRET, passphrase=PASSPHRASE, ts=NOW):
        stamp = datetime.fromtimestamp(ts / 1000, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
        return {"OK-ACCESS-KEY": key, "OK-ACCESS-SIGN": b64_hmac(secret, stamp + method + path + body),
                "OK-ACCESS-TIMESTAMP": stamp, "OK-ACCESS-PASSPHRASE": passphrase, "x-simulated-trading": "0",
                "Content-Type": "application/json"}

    @staticmethod
    def limit(cid, qty="0.01", price="39000", side="buy", **extra):
        # Sizes in contracts of 0.001 BTC.
        return {"instId": "BTC-USDT-SWAP", "tdMode": "cross", "side": side, "ordType": "limit",
                "sz": str(round(float(qty) / 0.001)), "px": price, "clOrdId": cid, **extra}

    @staticmethod
    def ids(cid):
        return f"instId=BTC-USDT-SWAP&clOrdId={cid}"

    @staticmethod
    def ok(status, body):
        return status == 200 and body["code"] == "0"

    @staticmethod
    def state(record):  # (state, filled in BTC, average price)
        return record["state"], round(float(record["accFillSz"]) * 0.001, 6), record["avgPx"]

    @staticmethod
    def order_of(body):
        return body["data"][0]

    @staticmethod
    def listed(body):
        return [o["clOrdId"] for o in body["data"]]

    @staticmethod
    def position(body):
        return [(p["instId"], p["posSide"], round(float(p["pos"]) * 0.001, 6), p["avgPx"]) for p in body["data"]]

    @staticmethod
    def position_query():
        return "instType=SWAP"

    @staticmethod
    def pending_query():
        return "instType=SWAP"


class Bitget:
    name = "bitget"
    place, cancel, detail = "/api/v2/mix/order/place-order", "/api/v2/mix/order/cancel-order", "/api/v2/mix/order/detail"
    pending, positions = "/api/v2/mix/order/orders-pending", "/api/v2/mix/position/all-position"

    @staticmethod
    def headers(method, path, body="", *, key=KEY, secret=SECRET, passphrase=PASSPHRASE, ts=NOW):
        return {"ACCESS-KEY": key, "ACCESS-SIGN": b64_hmac(secret, f"{ts}{method}{path}{body}"),
                "ACCESS-TIMESTAMP": str(ts), "ACCESS-PASSPHRASE": passphrase, "Content-Type": "application/json"}

    @staticmethod
    def limit(cid, qty="0.01", price="39000", side="buy", **extra):
        return {"symbol": "BTCUSDT", "productType": "USDT-FUTURES", "marginMode": "isolated", "marginCoin": "USDT",
                "size": qty, "price": price, "side": side, "orderType": "limit", "force": "gtc", "clientOid": cid,
                "reduceOnly": "NO", **extra}

    @staticmethod
    def ids(cid):
        return f"symbol=BTCUSDT&productType=USDT-FUTURES&clientOid={cid}"

    @staticmethod
    def ok(status, body):
        return status == 200 and body["code"] == "00000"

    @staticmethod
    def state(record):
        return record["state"], float(record["baseVolume"]), record["priceAvg"]

    @staticmethod
    def order_of(body):
        return body["data"]

    @staticmethod
    def listed(body):
        return [o["clientOid"] for o in body["data"]["entrustedList"] or []]

    @staticmethod
    def position(body):
        return [(p["symbol"], p["holdSide"], float(p["total"]), p["openPriceAvg"]) for p in body["data"]]

    @staticmethod
    def position_query():
        return "productType=USDT-FUTURES&marginCoin=USDT"

    @staticmethod
    def pending_query():
        return "productType=USDT-FUTURES"


MARKETS = [Okx, Bitget]


async def call(http, fake, market, method, path, query="", body=None, **sign):
    text = "" if body is None else json.dumps(body, separators=(",", ":"))
    target = path + ("?" + query if query else "")
    async with http.request(method, fake.rest_url + target, data=text or None,
                            headers=market.headers(method, target, text, **sign)) as r:
        return r.status, json.loads(await r.text())


@pytest.mark.parametrize("market", MARKETS, ids=lambda m: m.name)
@pytest.mark.parametrize("sign, refused", [
    ({}, False), ({"secret": "other"}, True), ({"key": "unknown"}, True), ({"passphrase": "other"}, True),
    ({"ts": NOW - 31_000}, True), ({"ts": NOW + 31_000}, True), ({"ts": NOW - 29_000}, False),
])
async def test_signature_passphrase_and_time_stamp_are_checked(fake, http, market, sign, refused):
    status, placed = await call(http, fake, market, "POST", market.place, body=market.limit("a1"), **sign)
    assert market.ok(status, placed) != refused, placed
    status, listed = await call(http, fake, market, "GET", market.pending, market.pending_query(), **sign)
    assert (status == 401) == refused and market.ok(status, listed) != refused
    assert len(fake.control.orders()) == (0 if refused else 1)


@pytest.mark.parametrize("market", MARKETS, ids=lambda m: m.name)
async def test_order_life_cycle_pushes_and_position(fake, http, market):
    protocol = fake.control.protocols[market.name]
    pushed = []
    fake.control.ledger.change_listeners.append(lambda account, order, fill: pushed.append(order["orderStatus"]))
    status, placed = await call(http, fake, market, "POST", market.place, body=market.limit("a1", qty="0.004"))
    assert market.ok(status, placed)
    fake.control.fill(order_link_id="a1", qty="0.001", price="39000")
    status, one = await call(http, fake, market, "GET", market.detail, market.ids("a1"))
    assert market.ok(status, one) and market.state(market.order_of(one)) == ("partially_filled", 0.001, "39000")
    status, listed = await call(http, fake, market, "GET", market.pending, market.pending_query())
    assert market.listed(listed) == ["a1"]
    fake.control.fill(order_link_id="a1", price="38990")
    status, one = await call(http, fake, market, "GET", market.detail, market.ids("a1"))
    assert market.state(market.order_of(one)) == ("filled", 0.004, "38992.5")
    status, listed = await call(http, fake, market, "GET", market.pending, market.pending_query())
    assert market.listed(listed) == []
    status, refused = await call(http, fake, market, "POST", market.cancel, body=market.limit("a1"))
    assert not market.ok(status, refused)
    # A second order, cancelled: the position is the first one's fills.
    await call(http, fake, market, "POST", market.place, body=market.limit("a2", price="38000"))
    status, cancelled = await call(http, fake, market, "POST", market.cancel, body=market.limit("a2"))
    assert market.ok(status, cancelled)
    status, one = await call(http, fake, market, "GET", market.detail, market.ids("a2"))
    assert market.state(market.order_of(one))[0] == "canceled"
    status, held = await call(http, fake, market, "GET", market.positions, market.position_query())
    symbol = "BTC-USDT-SWAP" if market is Okx else "BTCUSDT"
    side = "net" if market is Okx else "long"
    assert market.position(held) == [(symbol, side, 0.004, "38992.5")]
    assert pushed == ["New", "PartiallyFilled", "Filled", "New", "Cancelled"]
    assert protocol.name == market.name


@pytest.mark.parametrize("market", MARKETS, ids=lambda m: m.name)
async def test_refusals_and_unknown_orders(fake, http, market):
    cases = [market.limit("b1", price="39000.05"), market.limit("b2", qty="0.0005"), market.limit("b3"),
             market.limit("b3"), market.limit("b4", side="sell", reduceOnly=True if market is Okx else "YES"),
             {**market.limit("b5"), ("instId" if market is Okx else "symbol"): "XYZ"}]
    outcomes = []
    for body in cases:
        status, answer = await call(http, fake, market, "POST", market.place, body=body)
        outcomes.append(market.ok(status, answer))
    assert outcomes == [False, False, True, False, False, False]
    assert [o["orderLinkId"] for o in fake.control.orders()] == ["b3"]
    status, missing = await call(http, fake, market, "GET", market.detail, market.ids("nothing"))
    assert not market.ok(status, missing)
    code = missing["code"]
    assert code == ("51603" if market is Okx else "40109")


@pytest.mark.parametrize("market", MARKETS, ids=lambda m: m.name)
async def test_rest_faults_on_their_paths(fake, http, market):
    fake.control.add_rest_fault("bad_gateway", market.place)
    async with http.post(fake.rest_url + market.place, data=json.dumps(market.limit("c1")),
                         headers=market.headers("POST", market.place, json.dumps(market.limit("c1")))) as r:
        assert r.status == 502
    assert [o["orderLinkId"] for o in fake.control.orders()] == ["c1"]  # carried out
    fake.control.add_rest_fault("rate_limit", market.detail, method="GET")
    status, limited = await call(http, fake, market, "GET", market.detail, market.ids("c1"))
    assert status == 429 and limited["code"] == ("50011" if market is Okx else "429")
    status, found = await call(http, fake, market, "GET", market.detail, market.ids("c1"))
    assert market.ok(status, found)


async def test_streams_push_okx_and_bitget_orders_in_their_shapes(fake, http):
    stamp = str(NOW // 1000)
    frames = {}
    for market, path, verify, arg in [
            (Okx, "/ws/v5/private", "/users/self/verify", {"channel": "orders", "instType": "SWAP"}),
            (Bitget, "/v2/ws/private", "/user/verify",
             {"instType": "USDT-FUTURES", "channel": "orders", "instId": "default"})]:
        ws = await http.ws_connect(fake.ws_url + path)
        await ws.send_json({"op": "login", "args": [{"apiKey": KEY, "passphrase": PASSPHRASE, "timestamp": stamp,
                                                     "sign": b64_hmac(SECRET, f"{stamp}GET{verify}")}]})
        assert json.loads((await ws.receive(timeout=2)).data)["event"] == "login"
        await ws.send_json({"op": "subscribe", "args": [arg]})
        assert json.loads((await ws.receive(timeout=2)).data)["event"] == "subscribe"
        frames[market.name] = ws
    await call(http, fake, Okx, "POST", Okx.place, body=Okx.limit("o1", qty="0.003"))
    await call(http, fake, Bitget, "POST", Bitget.place, body=Bitget.limit("g1", qty="0.003"))
    fake.control.fill(order_link_id="o1", qty="0.001")
    fake.control.fill(order_link_id="g1", qty="0.001")
    okx = [json.loads((await frames["okx"].receive(timeout=2)).data)["data"][0] for _ in range(2)]
    assert [(o["clOrdId"], o["state"], o["sz"], o["accFillSz"], o["fillSz"], o["avgPx"]) for o in okx] == [
        ("o1", "live", "3", "0", "0", "0"), ("o1", "partially_filled", "3", "1", "1", "39000")]
    assert okx[1]["fillPx"] == "39000" and okx[1]["tradeId"]
    bitget = [json.loads((await frames["bitget"].receive(timeout=2)).data) for _ in range(2)]
    assert {b["action"] for b in bitget} == {"snapshot"}
    assert [(b["data"][0]["clientOid"], b["data"][0]["status"], b["data"][0]["accBaseVolume"]) for b in bitget] == [
        ("g1", "live", "0"), ("g1", "partially_filled", "0.001")]
    for ws in frames.values():
        await ws.close()


@pytest.mark.parametrize("market", MARKETS, ids=lambda m: m.name)
async def test_random_bodies_get_an_answer_never_a_crash(fake, http, market):
    rng = random.Random(155)
    base = market.limit("r1")
    values = ["", "x", "-1", "0", "1e400", "NaN", None, True, 3, [], {}, "9" * 40, "39000.1234567"]
    for _ in range(200):
        body = dict(base)
        for name in rng.sample(sorted(base), rng.randint(1, 3)):
            body[name] = rng.choice(values)
        path = rng.choice([market.place, market.cancel])
        status, answer = await call(http, fake, market, "POST", path, body=body)
        assert status in (200, 400) and "code" in answer, (body, answer)


async def test_an_okx_hedge_account_holds_a_long_and_a_short_apart(http):
    exchange = await start_exchange([AccountKeys(KEY, SECRET, PASSPHRASE, hedge=True)], now_ms=lambda: NOW,
                                    pairs=("BTC/USDT",))
    try:
        outcomes = []
        for cid, side, pos_side in [("h1", "buy", "long"), ("h2", "sell", "short"), ("h3", "buy", "")]:
            status, placed = await call(http, exchange, Okx, "POST", Okx.place,
                                        body=Okx.limit(cid, side=side, posSide=pos_side))
            outcomes.append(Okx.ok(status, placed))
        assert outcomes == [True, True, False]  # a hedge account names the side
        exchange.control.fill(order_link_id="h1", qty="0.003")
        exchange.control.fill(order_link_id="h2", qty="0.002")
        status, held = await call(http, exchange, Okx, "GET", Okx.positions, "instType=SWAP")
        assert sorted(Okx.position(held)) == [("BTC-USDT-SWAP", "long", 0.003, "39000"),
                                              ("BTC-USDT-SWAP", "short", 0.002, "39000")]
        status, one = await call(http, exchange, Okx, "GET", Okx.detail, Okx.ids("h2"))
        assert one["data"][0]["posSide"] == "short"
    finally:
        await exchange.close()
