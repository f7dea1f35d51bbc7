"""The fake exchange's private streams: logins checked per exchange,
subscriptions, keep-alives, pushes (also of orders moved through the REST
interface), the fault controls and the frame record."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import json
import time

import aiohttp
import pytest

from testing.fake_exchange import AccountKeys, start_exchange

KEY, SECRET, PASSPHRASE = "key-1", "secret-1", "pass-1"


@pytest.fixture
async def fake():
    exchange = await start_exchange([AccountKeys(KEY, SECRET, PASSPHRASE)], pairs=("BTC/USDT",),
                                    binance_ping_interval=0.2)
    yield exchange
    await exchange.close()


# Logins written out from the exchanges' public rules, not from the fake's code.
def b64_hmac(text: str, secret: str = SECRET) -> str:
    return base64.b64encode(hmac.new(secret.encode(), text.encode(), hashlib.sha256).digest()).decode()


def okx_login(ts: int | None = None, secret: str = SECRET, passphrase: str = PASSPHRASE) -> str:
    ts = int(time.time()) if ts is None else ts
    return json.dumps({"op": "login", "args": [{"apiKey": KEY, "passphrase": passphrase, "timestamp": str(ts),
                                                "sign": b64_hmac(f"{ts}GET/users/self/verify", secret)}]})


def bybit_auth(expiry_ms: int | None = None, secret: str = SECRET) -> str:
    expiry = int(time.time() * 1000) + 10_000 if expiry_ms is None else expiry_ms
    sign = hmac.new(secret.encode(), f"GET/realtime{expiry}".encode(), hashlib.sha256).hexdigest()
    return json.dumps({"op": "auth", "args": [KEY, expiry, sign]})


def bitget_login(passphrase: str = PASSPHRASE) -> str:
    ts = int(time.time())
    return json.dumps({"op": "login", "args": [{"apiKey": KEY, "passphrase": passphrase, "timestamp": str(ts),
                                                "sign": b64_hmac(f"{ts}GET/user/verify")}]})


OKX_SUB = '{"args":[{"channel":"orders","instType":"SWAP"}],"op":"subscribe"}'
BYBIT_SUB = '{"args":["order.linear"],"op":"subscribe"}'
BITGET_SUB = '{"args":[{"channel":"orders","instId":"default","instType":"USDT-FUTURES"}],"op":"subscribe"}'


async def data_frame(ws):
    """The next text or binary frame, past the exchange's Ping frames."""
    while True:
        msg = await ws.receive(timeout=3)
        if msg.type != aiohttp.WSMsgType.PING:
            return msg


async def said(ws, text: str):
    await ws.send_str(text)
    msg = await data_frame(ws)
    return msg.data if msg.data == "pong" else json.loads(msg.data)


async def next_json(ws):
    return json.loads((await data_frame(ws)).data)


async def test_okx_login_subscription_keepalive_and_push(fake, http):
    async with http.ws_connect(fake.ws_url + "/ws/v5/private") as ws:
        assert (await said(ws, OKX_SUB))["code"] == "60011"  # not logged in yet
        login = await said(ws, okx_login())
        assert (login["event"], login["code"]) == ("login", "0")
        sub = await said(ws, OKX_SUB)
        assert sub["event"] == "subscribe" and sub["arg"] == {"channel": "orders", "instType": "SWAP"}
        assert await said(ws, "ping") == "pong"
        async with http.post(fake.rest_url + "/admin/wait_subscribed", json={"count": 1, "protocol": "okx"}) as r:
            assert r.status == 200

        assert await fake.control.push("okx") == 1
        push = await next_json(ws)
        assert push["arg"]["channel"] == "orders" and push["data"][0]["instId"] == "ETH-USDT-SWAP"
        [logged] = fake.control.streams.pushes
        assert sub["connId"] == f"fake-{logged['conn']}"
        assert json.loads(logged["data"]) == push and logged["mono_ns"] > 0


@pytest.mark.parametrize("login, code", [
    (lambda: okx_login(ts=int(time.time()) - 60), "60006"),
    (lambda: okx_login(secret="other"), "60007"),
    (lambda: okx_login(passphrase="other"), "60024"),
])
async def test_okx_refuses_stale_or_wrongly_signed_logins(fake, http, login, code):
    async with http.ws_connect(fake.ws_url + "/ws/v5/private") as ws:
        reply = await said(ws, login())
        assert (reply["event"], reply["code"]) == ("error", code)
        await said(ws, OKX_SUB)
        assert await fake.control.push("okx") == 0


async def test_bybit_stream_carries_rest_orders_and_fills_only_while_up(fake, http):
    from test_fake_exchange_rest import signed_headers  # the REST signing rule
    path = "/v5/order/create"

    async def create(link, category="linear"):
        body = json.dumps({"category": category, "symbol": "BTCUSDT", "side": "Buy", "orderType": "Limit",
                           "qty": "0.01", "price": "39000", "orderLinkId": link})
        headers = signed_headers(body, ts=int(time.time() * 1000))
        async with http.post(fake.rest_url + path, data=body, headers=headers) as r:
            assert (await r.json())["retCode"] == 0

    async with http.ws_connect(fake.ws_url + "/v5/private") as ws:
        assert (await said(ws, json.dumps({"op": "ping"})))["op"] == "pong"
        auth = await said(ws, bybit_auth())
        assert (auth["op"], auth["success"]) == ("auth", True)
        assert (await said(ws, BYBIT_SUB))["success"] is True
        await create("a")
        push = await next_json(ws)  # already written when the REST answer came
        assert push["topic"] == "order.linear"
        [order] = push["data"]
        assert (order["category"], order["orderLinkId"], order["orderStatus"]) == ("linear", "a", "New")
        await create("s", "spot")  # a spot order is pushed on no linear topic
        await create("b")
        await next_json(ws)
        fake.control.fill(order_link_id="a", qty="0.004")
        await fake.control.streams.flush()
        filled = (await next_json(ws))["data"][0]
        assert (filled["orderStatus"], filled["cumExecQty"]) == ("PartiallyFilled", "0.004")

    await fake.control.streams.wait_for(lambda hub: not hub.connections)
    fake.control.fill(order_link_id="b")  # stream down: only the query shows it
    await fake.control.streams.flush()
    assert [json.loads(p["data"])["data"][0]["orderLinkId"] for p in fake.control.streams.pushes] == ["a", "b", "a"]
    assert [o["orderStatus"] for o in fake.control.orders()] == ["PartiallyFilled", "New", "Filled"]


@pytest.mark.parametrize("path", ["/v5/private", "/v3/private"])
async def test_bybit_and_zoomex_refuse_expired_or_wrong_auth(fake, http, path):
    async with http.ws_connect(fake.ws_url + path) as ws:
        assert (await said(ws, bybit_auth(expiry_ms=int(time.time() * 1000) - 1)))["success"] is False
        assert (await said(ws, bybit_auth(secret="other")))["success"] is False
        assert (await said(ws, BYBIT_SUB))["success"] is False
        assert (await said(ws, bybit_auth()))["success"] is True
        assert (await said(ws, BYBIT_SUB))["success"] is True
        protocol = "bybit" if path == "/v5/private" else "zoomex"
        assert await fake.control.push(protocol) == 1
        assert (await next_json(ws))["data"][0]["orderLinkId"] == "bybit-order-1"


async def test_bitget_login_with_passphrase_subscription_and_snapshot(fake, http):
    async with http.ws_connect(fake.ws_url + "/v2/ws/private") as ws:
        refused = await said(ws, bitget_login(passphrase="other"))
        assert (refused["event"], refused["code"]) == ("error", 30012)
        login = await said(ws, bitget_login())
        assert (login["event"], login["code"]) == ("login", 0)
        assert (await said(ws, BITGET_SUB))["event"] == "subscribe"
        assert await said(ws, "ping") == "pong"
        await fake.control.push("bitget")
        push = await next_json(ws)
        assert push["action"] == "snapshot" and push["data"][0]["clientOid"] == "bitget-order-1"


async def test_binance_listen_key_stream_and_expiry(fake, http):
    async with http.post(fake.rest_url + "/fapi/v1/listenKey") as r:
        assert r.status == 401 and (await r.json())["code"] == -2015
    async with http.post(fake.rest_url + "/fapi/v1/listenKey", headers={"X-MBX-APIKEY": KEY}) as r:
        key = (await r.json())["listenKey"]
    async with http.put(fake.rest_url + "/fapi/v1/listenKey", headers={"X-MBX-APIKEY": KEY}) as r:
        assert r.status == 200 and await r.json() == {}
    with pytest.raises(aiohttp.WSServerHandshakeError):
        await http.ws_connect(fake.ws_url + "/ws/unknown-key")

    async with http.ws_connect(fake.ws_url + "/ws/" + key, autoping=False) as ws:
        ping = await ws.receive(timeout=3)  # the exchange's keep-alive
        assert ping.type == aiohttp.WSMsgType.PING
        reply = await said(ws, '{"id":"subscribe","method":"SUBSCRIBE","params":["ORDER_TRADE_UPDATE"]}')
        assert reply == {"result": None, "id": "subscribe"}
        assert await fake.control.push("binance") == 1
        event = await next_json(ws)
        assert event["e"] == "ORDER_TRADE_UPDATE" and event["o"]["c"] == "binance-order-1"
        assert await fake.control.expire_listen_key(KEY) == 1
        expired = await next_json(ws)
        assert expired["e"] == "listenKeyExpired" and expired["listenKey"] == key and isinstance(expired["E"], str)
        assert await fake.control.push("binance") == 0
    async with http.post(fake.rest_url + "/fapi/v1/listenKey", headers={"X-MBX-APIKEY": KEY}) as r:
        assert (await r.json())["listenKey"] != key


async def test_handshake_faults(fake, http):
    faults = fake.control.streams.faults
    faults.refusals.extend([403, 503])
    for status in (403, 503):
        with pytest.raises(aiohttp.WSServerHandshakeError) as e:
            await http.ws_connect(fake.ws_url + "/v2/ws/private")
        assert e.value.status == status
    faults.stalls = 1
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(http.ws_connect(fake.ws_url + "/ws/v5/private"), 0.5)
    async with http.ws_connect(fake.ws_url + "/ws/v5/private"):  # the next one is served again
        pass
    # Connections ended right after their handshake, one per mode given.
    faults.drops_on_open.extend(["close", "abort"])
    for ended in ((aiohttp.WSMsgType.CLOSE,), (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)):
        async with http.ws_connect(fake.ws_url + "/v5/private") as ws:
            assert (await ws.receive(timeout=3)).type in ended
    assert not faults.drops_on_open
    async with http.ws_connect(fake.ws_url + "/v5/private") as ws:
        assert (await said(ws, bybit_auth()))["success"] is True


async def test_connection_faults_and_frame_record(fake, http):
    faults = fake.control.streams.faults
    async with http.ws_connect(fake.ws_url + "/ws/v5/private", autoping=False, max_msg_size=0) as ws:
        faults.refused_logins = 1
        assert (await said(ws, okx_login()))["code"] == "60009"  # refused although valid
        assert (await said(ws, okx_login()))["code"] == "0"

        faults.answer_keepalives = False
        await ws.send_str("ping")
        await ws.ping(b"p1")
        with pytest.raises(asyncio.TimeoutError):
            await ws.receive(timeout=0.3)
        faults.answer_keepalives = True
        await ws.ping(b"p2")
        pong = await ws.receive(timeout=3)
        assert (pong.type, pong.data) == (aiohttp.WSMsgType.PONG, b"p2")

        assert await fake.control.streams.send_raw(b"\x00\xffjunk") == 1
        assert (await ws.receive(timeout=3)).type == aiohttp.WSMsgType.BINARY
        assert await fake.control.send_oversized(5 << 20) == 1
        big = await ws.receive(timeout=3)
        assert len(big.data) == 5 << 20

        assert await fake.control.streams.drop("close") == 1
        assert (await ws.receive(timeout=3)).type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)

    frames = list(fake.control.streams.frames)
    kinds = [(f["dir"], f["kind"]) for f in frames]
    assert kinds[:3] == [("in", "text"), ("out", "text"), ("in", "text")]
    assert ("in", "ping") in kinds and ("out", "pong") in kinds and ("out", "binary") in kinds
    assert [f["size"] for f in frames if f["dir"] == "out" and f["kind"] == "text"][-1] == 5 << 20
    monos = [f["mono_ns"] for f in frames]
    assert monos == sorted(monos) and all(f["wall_ns"] > 0 and f["conn"] == frames[0]["conn"] for f in frames)


async def test_abrupt_drop_and_muted_exchange(fake, http):
    async with http.ws_connect(fake.ws_url + "/v5/private") as ws:
        fake.control.streams.faults.mute = True
        await ws.send_str(bybit_auth())
        with pytest.raises(asyncio.TimeoutError):
            await ws.receive(timeout=0.3)
        assert await fake.control.streams.drop("abort") == 1
        assert (await ws.receive(timeout=3)).type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR,
                                                      aiohttp.WSMsgType.CLOSE)


async def test_push_delay_holds_an_accounts_pushes_behind_the_rest_answer_in_order(fake, http):
    from test_fake_exchange_rest import signed_headers  # the REST signing rule
    hub = fake.control.streams
    loop = asyncio.get_running_loop()

    async def call(path, link):
        body = json.dumps({"category": "linear", "symbol": "BTCUSDT", "side": "Buy", "orderType": "Limit",
                           "qty": "0.01", "price": "39000", "orderLinkId": link})
        async with http.post(fake.rest_url + path, data=body,
                             headers=signed_headers(body, ts=int(time.time() * 1000))) as r:
            assert (await r.json())["retCode"] == 0
        return loop.time()

    async def pushed(ws):
        return [(o["orderLinkId"], o["orderStatus"]) for o in (await next_json(ws))["data"]]

    async with http.ws_connect(fake.ws_url + "/v5/private") as ws, \
            http.ws_connect(fake.ws_url + "/ws/v5/private") as okx:
        await said(ws, bybit_auth())
        await said(ws, BYBIT_SUB)
        await said(okx, okx_login())
        await said(okx, OKX_SUB)
        async with http.post(fake.rest_url + "/admin/push_delay",
                             json={"ms": 300, "protocol": "bybit", "api_key": KEY}) as r:
            assert r.status == 200
        answered = await call("/v5/order/create", "a")
        await call("/v5/order/cancel", "a")
        assert await pushed(ws) == [("a", "New")]
        assert loop.time() - answered >= 0.29  # the answer came first, the push 300 ms after it
        assert await pushed(ws) == [("a", "Cancelled")]
        # The admin push waits its turn too; another protocol is not held back.
        [record] = fake.control.fixture_orders("bybit")
        assert await fake.control.push("bybit", [{**record, "orderLinkId": "b"}], KEY) == 0
        assert await fake.control.push("okx", api_key=KEY) == 1
        await next_json(okx)
        assert [o["orderLinkId"] for o in (await next_json(ws))["data"]] == ["b"]

        fake.control.streams.set_push_delay(0, "bybit", KEY)
        answered = await call("/v5/order/create", "c")
        assert await pushed(ws) == [("c", "New")]  # written before the answer again
        assert loop.time() - answered < 0.29
    await hub.flush()
    texts = [json.loads(p["data"])["data"][0]["orderLinkId"] for p in hub.pushes if p["protocol"] == "bybit"]
    assert texts == ["a", "a", "b", "c"]
