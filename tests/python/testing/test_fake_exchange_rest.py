"""The fake exchange's Bybit REST interface: signature checks, the order life
cycle, positions and balance, and the request record."""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import json
import socket
import struct

import aiohttp
import pytest

from testing.fake_exchange import AccountKeys, FakeExchangeError, FakeExchangeProcess, start_exchange
from testing.fake_exchange.ledger import LedgerError

KEY, SECRET = "key-1", "secret-1"
NOW = 1_717_200_000_000


@pytest.fixture
async def fake():
    exchange = await start_exchange([AccountKeys(KEY, SECRET)], now_ms=lambda: NOW,
                                    pairs=("BTC/USDT", "ETH/USDT"))
    yield exchange
    await exchange.close()


def signed_headers(payload: str, *, key=KEY, secret=SECRET, ts=NOW, window="5000") -> dict[str, str]:
    # Bybit's documented rule, written out independently of the fake's code.
    origin = f"{ts}{key}{window}{payload}"
    return {"X-BAPI-API-KEY": key, "X-BAPI-TIMESTAMP": str(ts), "X-BAPI-RECV-WINDOW": window,
            "X-BAPI-SIGN": hmac.new(secret.encode(), origin.encode(), hashlib.sha256).hexdigest(),
            "Content-Type": "application/json"}


async def post(http, fake, path, body: dict, **sign) -> dict:
    text = json.dumps(body, separators=(",", ":"))
    async with http.post(fake.rest_url + path, data=text, headers=signed_headers(text, **sign)) as r:
        assert r.status == 200
        return await r.json()


async def get(http, fake, path, query: str, **sign) -> dict:
    async with http.get(f"{fake.rest_url}{path}?{query}", headers=signed_headers(query, **sign)) as r:
        assert r.status == 200
        return await r.json()


def limit(link: str, qty="0.01", price="39000", side="Buy", **extra) -> dict:
    return {"category": "linear", "symbol": "BTCUSDT", "side": side, "orderType": "Limit",
            "qty": qty, "price": price, "orderLinkId": link, **extra}


@pytest.mark.parametrize("sign, code", [
    ({}, 0),
    ({"secret": "other"}, 10004),
    ({"key": "unknown"}, 10003),
    ({"ts": NOW - 6000}, 10002),
    ({"ts": NOW + 1000}, 10002),
    ({"ts": NOW - 6000, "window": "10000"}, 0),
])
async def test_signature_and_time_stamp_are_checked(fake, http, sign, code):
    created = await post(http, fake, "/v5/order/create", limit("a"), **sign)
    assert created["retCode"] == code, created
    queried = await get(http, fake, "/v5/order/realtime", "category=linear&symbol=BTCUSDT", **sign)
    assert queried["retCode"] == code
    assert len(fake.control.orders()) == (1 if code == 0 else 0)


async def test_signature_covers_the_exact_body_text(fake, http):
    text = json.dumps(limit("a"))
    headers = signed_headers(text)
    async with http.post(fake.rest_url + "/v5/order/create", data=text.replace(" ", ""), headers=headers) as r:
        assert (await r.json())["retCode"] == 10004


async def test_order_life_cycle_with_partial_fills(fake, http):
    created = await post(http, fake, "/v5/order/create",
                         limit("a", takeProfit="41000", stopLoss="38000", positionIdx="0", reduceOnly=False))
    assert created["retCode"] == 0 and created["result"]["orderLinkId"] == "a"
    order_id = created["result"]["orderId"]

    async def realtime(query="category=linear"):
        return (await get(http, fake, "/v5/order/realtime", query))["result"]["list"]

    [o] = await realtime()
    assert (o["orderId"], o["orderStatus"], o["qty"], o["price"], o["leavesQty"]) == (order_id, "New", "0.01", "39000", "0.01")
    assert (o["takeProfit"], o["stopLoss"], o["positionIdx"], o["createdTime"]) == ("41000", "38000", 0, str(NOW))

    fake.control.fill(order_link_id="a", qty="0.004")
    # Its take-profit and stop-loss rest from its first fill on, as orders of their own.
    [o] = [o for o in await realtime() if o["orderLinkId"] == "a"]
    assert (o["orderStatus"], o["cumExecQty"], o["leavesQty"], o["avgPrice"]) == ("PartiallyFilled", "0.004", "0.006", "39000")
    fake.control.fill(order_id=order_id, price="38000")
    assert [o["stopOrderType"] for o in await realtime()] == ["StopLoss", "TakeProfit"]  # no longer open, but found by its id
    [o] = await realtime("category=linear&orderLinkId=a&symbol=BTCUSDT")
    assert (o["orderStatus"], o["cumExecQty"], o["leavesQty"], o["avgPrice"]) == ("Filled", "0.01", "0", "38400")

    refused = await post(http, fake, "/v5/order/cancel", {"category": "linear", "symbol": "BTCUSDT", "orderId": order_id})
    assert refused["retCode"] == 110001

    [pos] = (await get(http, fake, "/v5/position/list", "category=linear&symbol=BTCUSDT"))["result"]["list"]
    assert (pos["side"], pos["size"], pos["avgPrice"], pos["positionIdx"]) == ("Buy", "0.01", "38400", 0)


async def test_cancel_duplicate_and_invalid_orders(fake, http):
    assert (await post(http, fake, "/v5/order/create", limit("a")))["retCode"] == 0
    assert (await post(http, fake, "/v5/order/create", limit("a")))["retCode"] == 110072
    cancelled = await post(http, fake, "/v5/order/cancel", {"category": "linear", "symbol": "BTCUSDT", "orderLinkId": "a"})
    assert cancelled["retCode"] == 0
    assert fake.control.orders()[0]["orderStatus"] == "Cancelled"
    for bad in (limit("b", qty="0.0015"), limit("c", price="39000.05"), limit("d", symbol="NOPEUSDT"),
                limit("e", side="Up"), limit("f", positionIdx="1"), {**limit("g"), "price": None}):
        answer = await post(http, fake, "/v5/order/create", bad)
        assert answer["retCode"] == 10001, (bad, answer)
    async with http.post(fake.rest_url + "/v5/order/create", data="{not json", headers=signed_headers("{not json")) as r:
        assert (await r.json())["retCode"] == 10001


def spot_stop(link: str, **extra) -> dict:
    return {"category": "spot", "symbol": "BTCUSDT", "side": "Buy", "orderType": "Limit", "qty": "0.01",
            "price": "50100", "triggerPrice": "50000", "orderFilter": "StopOrder", "orderLinkId": link,
            "timeInForce": "GTC", "positionIdx": "0", "reduceOnly": "false", **extra}


def inverse_stop(link: str, **extra) -> dict:
    return {"category": "inverse", "symbol": "BTCUSD", "side": "Buy", "orderType": "Limit", "qty": "100",
            "price": "50100", "triggerPrice": "50000", "triggerDirection": 1, "orderLinkId": link, **extra}


async def test_spot_and_inverse_orders_are_kept_apart_from_linear_ones(fake, http):
    async def realtime(category, extra=""):
        answer = await get(http, fake, "/v5/order/realtime", f"category={category}{extra}")
        assert answer["retCode"] == 0, answer
        assert answer["result"]["category"] == category
        return [(o["orderLinkId"], o["symbol"], o["orderStatus"]) for o in answer["result"]["list"]]

    # One client id in each category: no duplicate across them.
    for body in (limit("a"), spot_stop("a"), inverse_stop("a")):
        assert (await post(http, fake, "/v5/order/create", body))["retCode"] == 0, body
    assert await realtime("linear") == [("a", "BTCUSDT", "New")]
    assert await realtime("spot") == [("a", "BTCUSDT", "Untriggered")]
    assert await realtime("inverse", "&settleCoin=BTC") == [("a", "BTCUSD", "Untriggered")]
    assert (await post(http, fake, "/v5/order/create", spot_stop("a")))["retCode"] == 110072

    cancel = {"category": "spot", "symbol": "BTCUSDT", "orderLinkId": "a"}
    assert (await post(http, fake, "/v5/order/cancel", cancel))["retCode"] == 0
    assert await realtime("spot") == [] and await realtime("linear") == [("a", "BTCUSDT", "New")]
    assert await realtime("spot", "&orderLinkId=a") == [("a", "BTCUSDT", "Cancelled")]

    # A spot fill moves no position; an inverse one none of the linear ones.
    fake.control.set_mark("BTCUSDT", "40000")
    for body in ({**spot_stop("m"), "orderType": "Market", "triggerPrice": "", "price": ""},
                 {**inverse_stop("m"), "orderType": "Market", "triggerPrice": "", "price": ""}):
        assert (await post(http, fake, "/v5/order/create", body))["retCode"] == 0, body
    assert (await get(http, fake, "/v5/position/list", "category=linear"))["result"]["list"] == []
    assert fake.control.positions() == []

    for bad, code in ((spot_stop("b", qty="0.0015"), 10001), (spot_stop("c", orderFilter="Nope"), 10001),
                      (spot_stop("d", reduceOnly=True), 110017), (inverse_stop("e", symbol="BTCUSDT"), 10001),
                      ({**spot_stop("f"), "category": "option"}, 10001)):
        answer = await post(http, fake, "/v5/order/create", bad)
        assert answer["retCode"] == code, (bad, answer)
    assert (await get(http, fake, "/v5/order/realtime", "category=option"))["retCode"] == 10001


async def test_market_order_fills_at_the_mark_and_moves_position_and_balance(fake, http):
    fake.control.set_mark("BTCUSDT", "40000")
    await post(http, fake, "/v5/order/create", {"category": "linear", "symbol": "BTCUSDT", "side": "Buy",
                                                "orderType": "Market", "qty": "0.1", "orderLinkId": "m1"})
    assert fake.control.orders()[0]["orderStatus"] == "Filled"
    fake.control.set_mark("BTCUSDT", "41000")
    await post(http, fake, "/v5/order/create", {"category": "linear", "symbol": "BTCUSDT", "side": "Sell",
                                                "orderType": "Market", "qty": "0.04", "orderLinkId": "m2"})
    [pos] = (await get(http, fake, "/v5/position/list", "category=linear"))["result"]["list"]
    assert (pos["size"], pos["avgPrice"], pos["cumRealisedPnl"], pos["unrealisedPnl"]) == ("0.06", "40000", "40", "60")
    wallet = (await get(http, fake, "/v5/account/wallet-balance", "accountType=UNIFIED"))["result"]["list"][0]
    [usdt] = wallet["coin"]
    assert (usdt["coin"], usdt["walletBalance"], usdt["equity"]) == ("USDT", "10040", "10100")
    refused = await get(http, fake, "/v5/account/wallet-balance", "accountType=SPOT")
    assert refused["retCode"] == 10001


@pytest.mark.parametrize("order, status, filled, reason", [
    (limit("ioc-takes", price="40100", timeInForce="IOC"), "Filled", "0.01", "EC_NoError"),
    (limit("ioc-misses", price="39900", timeInForce="IOC"), "Cancelled", "0", "EC_NoImmediateQtyToFill"),
    (limit("fok-takes", price="39900", side="Sell", timeInForce="FOK"), "Filled", "0.01", "EC_NoError"),
    (limit("fok-misses", price="40100", side="Sell", timeInForce="FOK"), "Cancelled", "0",
     "EC_FOKOrderCannotBeFilled"),
    (limit("post-would-take", price="40000", timeInForce="PostOnly"), "Cancelled", "0",
     "EC_PostOnlyWillTakeLiquidity"),
    (limit("post-rests", price="39900", timeInForce="PostOnly"), "New", "0", "EC_NoError"),
    (limit("gtc-rests", price="40100"), "New", "0", "EC_NoError"),
    (limit("stop-waits", price="40100", timeInForce="IOC", triggerPrice="41000"), "Untriggered", "0", "EC_NoError"),
])
async def test_immediate_orders_take_at_the_mark_or_end_at_once(fake, http, order, status, filled, reason):
    fake.control.set_mark("BTCUSDT", "40000")
    assert (await post(http, fake, "/v5/order/create", order))["retCode"] == 0
    [o] = fake.control.orders()
    assert (o["orderStatus"], o["cumExecQty"], o["rejectReason"]) == (status, filled, reason)
    if filled != "0":
        assert o["avgPrice"] == "40000"  # a taker fills at the book, not at its limit
    if status in ("Filled", "Cancelled"):
        assert o["leavesQty"] == "0"


async def test_reduce_only_orders_need_a_position_they_reduce(fake, http):
    def market(link, side, **extra):
        return {"category": "linear", "symbol": "BTCUSDT", "side": side, "orderType": "Market", "qty": "0.01",
                "orderLinkId": link, **extra}

    assert (await post(http, fake, "/v5/order/create", market("r1", "Sell", reduceOnly=True)))["retCode"] == 110017
    assert (await post(http, fake, "/v5/order/create", market("o1", "Buy")))["retCode"] == 0
    assert (await post(http, fake, "/v5/order/create", market("r2", "Buy", reduceOnly=True)))["retCode"] == 110017
    assert (await post(http, fake, "/v5/order/create", market("r3", "Sell", reduceOnly=True)))["retCode"] == 0
    assert [o["orderLinkId"] for o in fake.control.orders()] == ["o1", "r3"]
    assert fake.control.positions() == []


def watch_states(fake) -> list[tuple[str, str]]:
    """(orderLinkId or stopOrderType, orderStatus) of every order change, as pushed."""
    seen: list[tuple[str, str]] = []
    fake.control.ledger.change_listeners.append(
        lambda _a, o, _f: seen.append((o["orderLinkId"] or o["stopOrderType"], o["orderStatus"])))
    return seen


@pytest.mark.parametrize("order, moves, states, avg", [
    # A sell stop-market fires when the price falls to its trigger, not before.
    ({"side": "Sell", "orderType": "Market", "triggerPrice": "39000", "triggerDirection": 2},
     ["39500", "38500"], ["Untriggered", "Triggered", "Filled"], "38500"),
    # A buy stop-market with no direction: toward the trigger from the price at placement.
    ({"side": "Buy", "orderType": "Market", "triggerPrice": "41000"},
     ["39000", "41200"], ["Untriggered", "Triggered", "Filled"], "41200"),
    # A stop-limit becomes its limit order: it rests, or takes at the price.
    ({"side": "Buy", "orderType": "Limit", "price": "40900", "triggerPrice": "40500", "triggerDirection": 1},
     ["40600"], ["Untriggered", "Triggered", "Filled"], "40600"),
    ({"side": "Buy", "orderType": "Limit", "price": "40400", "triggerPrice": "40500", "triggerDirection": 1},
     ["40600"], ["Untriggered", "Triggered", "New"], "0"),
])
async def test_a_stop_order_fires_when_the_price_reaches_its_trigger(fake, http, order, moves, states, avg):
    fake.control.set_mark("BTCUSDT", "40000")
    seen = watch_states(fake)
    body = {"category": "linear", "symbol": "BTCUSDT", "qty": "0.01", "orderLinkId": "s", **order}
    assert (await post(http, fake, "/v5/order/create", body))["retCode"] == 0
    for price in moves:
        fake.control.set_mark("BTCUSDT", price)
    assert [state for _, state in seen] == states
    [o] = (await get(http, fake, "/v5/order/realtime", "category=linear&orderLinkId=s"))["result"]["list"]
    assert (o["orderStatus"], o["avgPrice"], o["stopOrderType"]) == (states[-1], avg, "Stop")


async def test_an_entrys_take_profit_and_stop_loss_close_its_fill_when_the_price_reaches_one(fake, http):
    fake.control.set_mark("BTCUSDT", "40000")
    seen = watch_states(fake)
    entry = limit("e", qty="0.02", price="39000", takeProfit="42000", stopLoss="38000", tpslMode="Partial")
    assert (await post(http, fake, "/v5/order/create", entry))["retCode"] == 0
    [listed] = (await get(http, fake, "/v5/order/realtime", "category=linear"))["result"]["list"]
    assert (listed["takeProfit"], listed["stopLoss"], listed["tpslMode"]) == ("42000", "38000", "Partial")
    fake.control.set_mark("BTCUSDT", "37000")  # nothing protects an entry that has not filled
    fake.control.fill(order_link_id="e", qty="0.01")
    fake.control.fill(order_link_id="e")
    assert seen == [("e", "New"), ("e", "PartiallyFilled"), ("PartialTakeProfit", "Untriggered"),
                    ("PartialStopLoss", "Untriggered"), ("e", "Filled"), ("PartialTakeProfit", "Untriggered"),
                    ("PartialStopLoss", "Untriggered")]
    legs = (await get(http, fake, "/v5/order/realtime", "category=linear"))["result"]["list"]
    assert sorted((o["stopOrderType"], o["side"], o["qty"], o["triggerPrice"], o["triggerDirection"],
                   o["reduceOnly"], o["orderLinkId"], o["createType"]) for o in legs) == [
        ("PartialStopLoss", "Sell", "0.02", "38000", 2, True, "", "CreateByPartialStopLoss"),
        ("PartialTakeProfit", "Sell", "0.02", "42000", 1, True, "", "CreateByPartialTakeProfit")]
    del seen[:]
    fake.control.set_mark("BTCUSDT", "42100")
    assert seen == [("PartialTakeProfit", "Triggered"), ("PartialTakeProfit", "Filled"),
                    ("PartialStopLoss", "Cancelled")]
    assert fake.control.positions() == []
    assert (await get(http, fake, "/v5/order/realtime", "category=linear"))["result"]["list"] == []
    fake.control.set_mark("BTCUSDT", "37000")  # the stop-loss ended with the take-profit's fire
    assert seen[-1] == ("PartialStopLoss", "Cancelled")


async def test_a_closing_order_closes_no_more_than_the_position_holds(fake, http):
    fake.control.set_mark("BTCUSDT", "40000")
    entry = {"category": "linear", "symbol": "BTCUSDT", "side": "Sell", "orderType": "Market", "qty": "0.02",
             "orderLinkId": "e", "stopLoss": "41000"}
    assert (await post(http, fake, "/v5/order/create", entry))["retCode"] == 0
    closing = {"category": "linear", "symbol": "BTCUSDT", "side": "Buy", "orderType": "Market", "qty": "0.015",
               "orderLinkId": "c", "reduceOnly": True}
    assert (await post(http, fake, "/v5/order/create", closing))["retCode"] == 0
    fake.control.set_mark("BTCUSDT", "41000")
    stop = next(o for o in fake.control.orders() if o["stopOrderType"] == "StopLoss")
    assert (stop["orderStatus"], stop["cumExecQty"], stop["side"], stop["createType"]) == (
        "Filled", "0.005", "Buy", "CreateByStopLoss")
    assert fake.control.positions() == []


async def test_a_fill_can_meet_a_cancel_request(fake, http):
    async def cancel(link):
        return await post(http, fake, "/v5/order/cancel", {"category": "linear", "symbol": "BTCUSDT",
                                                           "orderLinkId": link})

    for link in "abcd":
        assert (await post(http, fake, "/v5/order/create", limit(link, qty="0.011")))["retCode"] == 0
    # The named order fills in part (half of it, down to the step) as the
    # cancel arrives: the cancel ends an order with a fill.
    fake.control.fill_on_cancel(order_link_id="a", price="38000")
    fake.control.fill_on_cancel(order_link_id="b", qty="0.011")  # all of it: too late to cancel
    fake.control.fill_on_cancel(count=1, share="0.2")  # whichever order the next cancel names
    assert (await cancel("a"))["retCode"] == 0
    assert (await cancel("b"))["retCode"] == 110001
    assert (await cancel("c"))["retCode"] == 0
    assert (await cancel("d"))["retCode"] == 0  # nothing armed any more
    orders = {o["orderLinkId"]: o for o in fake.control.orders()}
    seen = {k: (o["orderStatus"], o["cumExecQty"], o["avgPrice"], o["leavesQty"]) for k, o in orders.items()}
    assert seen == {"a": ("Cancelled", "0.005", "38000", "0"), "b": ("Filled", "0.011", "39000", "0"),
                    "c": ("Cancelled", "0.002", "39000", "0"), "d": ("Cancelled", "0", "0", "0")}
    [pos] = fake.control.positions()
    assert (pos["symbol"], pos["side"], pos["size"]) == ("BTCUSDT", "Buy", "0.018")
    assert fake.control.cancel_fills == []
    for bad in ({"share": "1.5"}, {"share": "0"}, {"qty": "-1"}):
        with pytest.raises(LedgerError):
            fake.control.fill_on_cancel(order_link_id="a", **bad)


async def test_rest_faults_answer_a_request_that_was_carried_out(fake, http):
    for mode in ("bad_gateway", "cut", "broken_json", "late", "hang"):
        fake.control.add_rest_fault(mode, delay=0.3)
    with pytest.raises(LedgerError, match="unknown REST fault slow"):
        fake.control.add_rest_fault("slow")

    async def create(link, timeout=5.0):
        text = json.dumps(limit(link), separators=(",", ":"))
        async with http.post(fake.rest_url + "/v5/order/create", data=text, headers=signed_headers(text),
                             timeout=aiohttp.ClientTimeout(total=timeout)) as r:
            return r.status, r.content_type, await r.text()

    status, kind, page = await create("a")
    assert (status, kind) == (502, "text/html") and "<h1>502 Bad Gateway</h1>" in page
    with pytest.raises(aiohttp.ClientError):
        await create("b")
    status, _, text = await create("c")
    assert status == 200 and text.startswith('{"retCode":0,')
    with pytest.raises(ValueError):
        json.loads(text)
    loop = asyncio.get_running_loop()
    started = loop.time()
    status, _, text = await create("d")
    assert status == 200 and json.loads(text)["result"]["orderLinkId"] == "d"
    assert loop.time() - started >= 0.3
    with pytest.raises(asyncio.TimeoutError):
        await create("e", timeout=0.5)
    # Every order is on the book; the next request is answered as usual.
    assert [o["orderLinkId"] for o in fake.control.orders()] == ["a", "b", "c", "d", "e"]
    assert (await post(http, fake, "/v5/order/create", limit("f")))["retCode"] == 0


async def test_a_rate_limit_fault_refuses_the_request_without_carrying_it_out(fake, http):
    fake.control.add_rest_fault("rate_limit", retry_after=2)
    fake.control.add_rest_fault("rate_limit")
    fake.control.add_rest_fault("rate_limit", path="/fapi/v1/order", method="POST", retry_after=3)
    fake.control.add_rest_fault("rate_limit", path="/fapi/v1/order", method="POST")
    text = json.dumps(limit("a"), separators=(",", ":"))
    for reset in (True, False):
        async with http.post(fake.rest_url + "/v5/order/create", data=text, headers=signed_headers(text)) as r:
            assert r.status == 200
            answer = await r.json()
            assert (answer["retCode"], answer["retMsg"]) == (10006, "Too many visits!")
            if reset:
                ahead = int(r.headers["X-Bapi-Limit-Reset-Timestamp"]) - answer["time"]
                assert ahead == 2000 and r.headers["X-Bapi-Limit-Status"] == "0"
            else:
                assert "X-Bapi-Limit-Reset-Timestamp" not in r.headers
    for retry_after in ("3", None):
        status, answer = await binance(http, fake, "POST", "/fapi/v1/order", binance_limit("b"))
        assert status == 429 and answer["code"] == -1003 and answer["msg"].startswith("Too many requests")
    # Nothing was carried out, every request was recorded; then the path serves again.
    assert fake.control.orders() == []
    assert len([r for r in fake.control.requests if r["path"] in ("/v5/order/create", "/fapi/v1/order")]) == 4
    assert (await post(http, fake, "/v5/order/create", limit("c")))["retCode"] == 0


async def test_a_stream_client_that_leaves_during_its_handshake_is_no_error(fake, caplog):
    """Clients that reset their connection right after asking to upgrade:
    the exchange logs nothing above debug and keeps serving."""
    host, port = fake.ws_url.removeprefix("ws://").split(":")
    request = (f"GET /v5/private HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
    for _ in range(20):
        with socket.create_connection((host, int(port))) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # close resets
            s.sendall(request)
        await asyncio.sleep(0)
    await asyncio.sleep(0.2)
    assert [(r.name, r.getMessage()) for r in caplog.records if r.levelno > 20] == []
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(fake.ws_url + "/v5/private") as ws:
            assert not ws.closed


async def test_public_book_and_instruments(fake, http):
    async with http.get(fake.rest_url + "/v5/market/orderbook?category=linear&symbol=ETHUSDT&limit=3") as r:
        book = (await r.json())["result"]
    assert book["s"] == "ETHUSDT" and len(book["a"]) == len(book["b"]) == 3
    assert float(book["b"][0][0]) < 2500 < float(book["a"][0][0])
    async with http.get(fake.rest_url + "/v5/market/instruments-info?category=linear") as r:
        listed = [i["symbol"] for i in (await r.json())["result"]["list"]]
    assert listed == ["BTCUSDT", "ETHUSDT"]


async def test_every_request_is_recorded_and_reset_forgets(fake, http):
    await post(http, fake, "/v5/order/create", limit("a"))
    await get(http, fake, "/v5/order/realtime", "category=linear&symbol=BTCUSDT")
    create, query = fake.control.requests
    assert (create["method"], create["path"], create["query"]) == ("POST", "/v5/order/create", "")
    assert json.loads(create["body"]) == limit("a")
    assert create["headers"]["X-BAPI-SIGN"] == signed_headers(create["body"])["X-BAPI-SIGN"]
    assert (query["method"], query["query"], query["body"]) == ("GET", "category=linear&symbol=BTCUSDT", "")
    assert create["mono_ns"] <= query["mono_ns"] and create["wall_ns"] > 0

    async with http.get(fake.rest_url + "/admin/requests") as r:
        assert len(await r.json()) == 2  # admin calls are not recorded
    fake.control.reset()
    assert not fake.control.requests and fake.control.orders() == []


def test_child_process_serves_and_is_driven_over_admin_routes():
    with FakeExchangeProcess([(KEY, SECRET)]) as proc:
        assert proc.rest_url.startswith("http://127.0.0.1:") and proc.ws_url.startswith("ws://127.0.0.1:")
        assert proc.admin("state")["accounts"] == [KEY]
        proc.admin("account", {"api_key": "key-2", "api_secret": "s2", "hedge": True})
        assert proc.admin("state")["accounts"] == [KEY, "key-2"]
        with pytest.raises(Exception, match="order not exists"):
            proc.admin("fill", {"orderLinkId": "missing"})
        # Stream controls over HTTP, and their refusals.
        proc.admin("refuse_connections", {"count": 2, "status": 403})
        proc.admin("refuse_logins", {"count": 1})
        proc.admin("keepalives", {"answer": False})
        proc.admin("rest_fault", {"mode": "late", "count": 2, "delay_ms": 50})
        faults = proc.admin("state")["faults"]
        assert faults["rest"] == {"/v5/order/create": ["late", "late"]}
        assert (faults["refusals"], faults["refused_logins"], faults["answer_keepalives"]) == ([403, 403], 1, False)
        assert proc.admin("push", {"protocol": "okx"})["sent"] == 0
        proc.admin("push_delay", {"ms": 300, "protocol": "bybit", "api_key": KEY})
        proc.admin("fill_on_cancel", {"count": 2, "share": "0.5"})
        faults = proc.admin("state")["faults"]
        assert faults["push_delays_ms"] == [{"protocol": "bybit", "api_key": KEY, "ms": 300}]
        assert faults["cancel_fills"] == 2
        assert proc.admin("positions", api_key=KEY) == []
        with pytest.raises(FakeExchangeError, match="fewer than 1 subscribed"):
            proc.admin("wait_subscribed", {"count": 1, "timeout": 0.2})
        assert proc.admin("frames") == [] and proc.admin("connections") == []
        for action, body in [("push", {"protocol": "nope"}), ("refuse_connections", {"count": -1}),
                             ("drop", {"mode": "gently"}), ("keepalives", {"answer": "yes"}),
                             ("send_raw", {"hex": "zz"}), ("fill", [1]), ("push_delay", {"ms": -1}),
                             ("push_delay", {}), ("fill_on_cancel", {"share": "2"})]:
            with pytest.raises(FakeExchangeError):
                proc.admin(action, body)
        proc.admin("reset")
        faults = proc.admin("state")["faults"]
        assert (faults["refusals"], faults["push_delays_ms"], faults["cancel_fills"]) == ([], [], 0)
    assert proc._proc.returncode is not None


# --------------------------------------------------------------- Binance USD-M

def binance_signed(query: str = "", body: str = "", *, key=KEY, secret=SECRET) -> tuple[str, dict[str, str]]:
    """The query with its signature: hex HMAC-SHA256 of the query text followed
    directly by the body text, as Binance documents it."""
    signature = hmac.new(secret.encode(), (query + body).encode(), hashlib.sha256).hexdigest()
    sep = "&" if query else ""
    headers = {"X-MBX-APIKEY": key} if key else {}
    if body:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    return f"{query}{sep}signature={signature}", headers


async def binance(http, fake, method: str, path: str, params: str = "", *, ts=NOW, **sign) -> tuple[int, object]:
    query, headers = binance_signed(f"{params}{'&' if params else ''}timestamp={ts}", **sign)
    async with http.request(method, f"{fake.rest_url}{path}?{query}", headers=headers) as r:
        return r.status, await r.json()


def binance_limit(cid: str, qty="0.01", price="39000", side="BUY", tif="GTC", **extra) -> str:
    fields = {"symbol": "BTCUSDT", "side": side, "type": "LIMIT", "timeInForce": tif, "quantity": qty,
              "price": price, "newClientOrderId": cid, **extra}
    return "&".join(f"{k}={v}" for k, v in fields.items())


@pytest.mark.parametrize("sign, ts, status, code", [
    ({}, NOW, 200, None),
    ({"secret": "other"}, NOW, 400, -1022),
    ({"key": "unknown"}, NOW, 401, -2015),
    ({"key": ""}, NOW, 401, -2014),
    ({}, NOW - 6000, 400, -1021),
    ({}, NOW + 1000, 400, -1021),
])
async def test_binance_signature_and_time_stamp_are_checked(fake, http, sign, ts, status, code):
    got, answer = await binance(http, fake, "GET", "/fapi/v1/openOrders", "symbol=BTCUSDT", ts=ts, **sign)
    assert got == status
    assert answer == [] if code is None else answer["code"] == code


async def test_binance_signature_covers_the_query_then_the_body(fake, http):
    query, body = "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC", \
        f"quantity=0.01&price=39000&newClientOrderId=mixed&timestamp={NOW}"
    signed, headers = binance_signed(query, body)
    async with http.post(f"{fake.rest_url}/fapi/v1/order?{signed}", data=body, headers=headers) as r:
        assert r.status == 200 and (await r.json())["clientOrderId"] == "mixed", await r.text()
    # An "&" between the two is not the signed text.
    signed, headers = binance_signed(query + "&", body)
    async with http.post(f"{fake.rest_url}/fapi/v1/order?{signed.replace('&&', '&')}", data=body,
                         headers=headers) as r:
        assert r.status == 400 and (await r.json())["code"] == -1022


async def binance_stream(http, fake):
    async with http.post(fake.rest_url + "/fapi/v1/listenKey", headers={"X-MBX-APIKEY": KEY}) as r:
        key = (await r.json())["listenKey"]
    return await http.ws_connect(f"{fake.ws_url}/ws/{key}")


async def test_binance_order_answers_and_pushes_follow_the_documented_shapes(fake, http):
    ws = await binance_stream(http, fake)
    fake.control.fill_on_cancel(order_link_id="a", qty="0.004", price="38990")
    status, created = await binance(http, fake, "POST", "/fapi/v1/order", binance_limit("a"))
    assert status == 200
    assert {k: created[k] for k in ("status", "executedQty", "cumQty", "cumQuote", "avgPrice", "origQty", "price",
                                    "side", "type", "timeInForce", "positionSide", "reduceOnly")} == {
        "status": "NEW", "executedQty": "0", "cumQty": "0", "cumQuote": "0", "avgPrice": "0", "origQty": "0.01",
        "price": "39000", "side": "BUY", "type": "LIMIT", "timeInForce": "GTC", "positionSide": "BOTH",
        "reduceOnly": False}
    assert isinstance(created["orderId"], int) and "time" not in created
    fake.control.fill(order_link_id="a", qty="0.002")
    status, cancelled = await binance(http, fake, "DELETE", "/fapi/v1/order", f"symbol=BTCUSDT&orderId={created['orderId']}")
    assert status == 200 and "avgPrice" not in cancelled
    # 0.002 at 39000 and 0.004 at 38990 (the fill met the cancel).
    assert (cancelled["status"], cancelled["executedQty"], cancelled["cumQuote"]) == ("CANCELED", "0.006", "233.96")
    status, queried = await binance(http, fake, "GET", "/fapi/v1/order", "symbol=BTCUSDT&origClientOrderId=a")
    assert status == 200
    assert (queried["status"], queried["executedQty"], queried["avgPrice"], queried["orderId"]) == (
        "CANCELED", "0.006", "38993.33333333", created["orderId"])
    assert "cumQty" not in queried and queried["time"] > 0
    events = []
    while len(events) < 4:
        msg = json.loads((await ws.receive(timeout=2)).data)
        events.append(msg["o"])
        assert msg["e"] == "ORDER_TRADE_UPDATE"
    assert [(o["x"], o["X"], o["l"], o["L"], o["z"]) for o in events] == [
        ("NEW", "NEW", "0", "0", "0"), ("TRADE", "PARTIALLY_FILLED", "0.002", "39000", "0.002"),
        ("TRADE", "PARTIALLY_FILLED", "0.004", "38990", "0.006"), ("CANCELED", "CANCELED", "0", "0", "0.006")]
    assert {o["c"] for o in events} == {"a"} and {o["i"] for o in events} == {created["orderId"]}
    await ws.close()


async def test_binance_unknown_and_ended_orders(fake, http):
    _, created = await binance(http, fake, "POST", "/fapi/v1/order", binance_limit("a"))
    fake.control.fill(order_link_id="a")
    for method, params, status, code in [
        ("DELETE", "symbol=BTCUSDT&origClientOrderId=a", 400, -2011),  # filled
        ("DELETE", "symbol=BTCUSDT&orderId=123", 400, -2011),
        ("GET", "symbol=BTCUSDT&origClientOrderId=nope", 400, -2013),
        ("GET", "symbol=ETHUSDT&origClientOrderId=a", 400, -2013),  # another symbol's
        ("GET", "symbol=BTCUSDT", 400, -1102),
        ("GET", "symbol=XYZUSDT&orderId=1", 400, -1121),
    ]:
        got, answer = await binance(http, fake, method, "/fapi/v1/order", params)
        assert (got, answer["code"]) == (status, code), (method, params, answer)
    # Each interface sees only its own orders.
    listed = await get(http, fake, "/v5/order/realtime", "category=linear&orderLinkId=a")
    assert listed["result"]["list"] == []


@pytest.mark.parametrize("params, status, outcome", [
    (binance_limit("i", price="41000", tif="IOC"), 200, ("FILLED", "0.01")),  # takes at the mark
    (binance_limit("i", price="39000", tif="IOC"), 200, ("EXPIRED", "0")),
    (binance_limit("f", price="39000", tif="FOK"), 400, -5021),
    (binance_limit("g", price="41000", tif="GTX"), 400, -5022),
    (binance_limit("g", price="39000", tif="GTX"), 200, ("NEW", "0")),
    ("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01&newOrderRespType=RESULT", 200, ("FILLED", "0.01")),
    ("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&reduceOnly=true", 400, -2022),
    (binance_limit("s", qty="0.001", price="4000"), 400, -4164),
    (binance_limit("s", qty="0.0100001"), 400, -1111),
    (binance_limit("t", price="39000.123456"), 400, -4014),
    ("symbol=BTCUSDT&side=BUY&type=STOP_MARKET&stopPrice=41000&closePosition=true", 400, -4120),
    (binance_limit("x", side="HOLD"), 400, -1117),
    (binance_limit("x", tif="GTD"), 400, -1115),
    ("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01", 400, -1102),
])
async def test_binance_placements(fake, http, params, status, outcome):
    fake.control.set_mark("BTCUSDT", "40000")
    got, answer = await binance(http, fake, "POST", "/fapi/v1/order", params)
    assert got == status, answer
    if status != 200:
        assert answer["code"] == outcome
        assert fake.control.orders() == []  # nothing recorded
    else:
        _, queried = await binance(http, fake, "GET", "/fapi/v1/order", f"symbol=BTCUSDT&orderId={answer['orderId']}")
        assert (queried["status"], queried["executedQty"]) == outcome


async def test_binance_market_order_is_acknowledged_then_moves_position_and_balance(fake, http):
    fake.control.set_mark("BTCUSDT", "40000")
    _, _ = await binance(http, fake, "POST", "/fapi/v1/order", binance_limit("dup"))
    status, answer = await binance(http, fake, "POST", "/fapi/v1/order", binance_limit("dup"))
    assert (status, answer["code"]) == (400, -4116)
    _, ack = await binance(http, fake, "POST", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01")
    assert (ack["status"], ack["executedQty"], ack["clientOrderId"] != "") == ("NEW", "0", True)
    _, opened = await binance(http, fake, "GET", "/fapi/v1/openOrders", "")
    assert [o["clientOrderId"] for o in opened] == ["dup"]
    fake.control.set_mark("BTCUSDT", "40100")
    _, risk = await binance(http, fake, "GET", "/fapi/v2/positionRisk", "symbol=BTCUSDT")
    assert [(r["symbol"], r["positionSide"], r["positionAmt"], r["entryPrice"], r["unRealizedProfit"])
            for r in risk] == [("BTCUSDT", "BOTH", "0.01", "40000", "1")]
    _, closed = await binance(http, fake, "POST", "/fapi/v1/order",
                              "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01&reduceOnly=true")
    _, account = await binance(http, fake, "GET", "/fapi/v2/account", "")
    usdt = next(a for a in account["assets"] if a["asset"] == "USDT")
    assert (usdt["walletBalance"], account["totalWalletBalance"]) == ("10001", "10001")
    assert {p["symbol"]: p["positionAmt"] for p in account["positions"]} == {"BTCUSDT": "0", "ETHUSDT": "0"}


async def test_faults_narrow_to_a_method_and_a_stream_protocol_until_ended(fake, http):
    control = fake.control
    control.add_rest_fault("bad_gateway", "/fapi/v1/order", count=1000, method="GET")
    status, _ = await binance(http, fake, "POST", "/fapi/v1/order", binance_limit("a"))
    assert status == 200  # the placement is not the faulted method
    async with http.get(f"{fake.rest_url}/fapi/v1/order?{binance_signed(f'symbol=BTCUSDT&origClientOrderId=a&timestamp={NOW}')[0]}",
                        headers={"X-MBX-APIKEY": KEY}) as r:
        assert r.status == 502
    control.add_rest_fault("bad_gateway", "/fapi/v1/order", count=0, method="GET")
    assert (await binance(http, fake, "GET", "/fapi/v1/order", "symbol=BTCUSDT&origClientOrderId=a"))[0] == 200
    control.streams.faults.refuse(1000, protocol="binance")
    with pytest.raises(aiohttp.WSServerHandshakeError):
        await binance_stream(http, fake)
    bybit = await http.ws_connect(fake.ws_url + "/v5/private")  # other protocols still connect
    await bybit.close()
    control.streams.faults.refuse(0, protocol="binance")
    await (await binance_stream(http, fake)).close()
