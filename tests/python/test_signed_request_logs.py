"""No log of a signed request, at the engine's most verbose level, carries its
signature, its signing payload, the API key, the secret or the passphrase:
every market with a client signs its requests (an order query and orders,
through the module's private probe) against the local data service, which
records the headers and queries they were sent with."""

from __future__ import annotations

import logging
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1].parent
sys.path.insert(0, str(ROOT / "scripts"))
import markets_table  # noqa: E402

# The probe's credentials (bindings/python/src/markets.cpp).
CREDENTIALS = ("probe-key", "probe-secret", "probe-passphrase")
TRACE = 5
ROOTS = ("orvane", "lx_core", "lx_exchanges", "exchanges_ws")


class Kept(logging.Handler):
    def __init__(self):
        super().__init__(TRACE)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


def hidden_texts(request: markets_table.Sent) -> set[str]:
    """What a request carries that no log may: its signature and key headers
    and query values."""
    out = set()
    for name, value in [*request.headers.items(), *request.query.items()]:
        if any(word in name.lower() for word in ("sign", "key", "passphrase")) and len(value) >= 8:
            out.add(value)
    return out


def payload_patterns(request: markets_table.Sent) -> list[re.Pattern]:
    """A signing payload begins with the request's timestamp, followed by the
    method, the path, the key or a line break: the timestamp so followed is
    no part of any other record."""
    out = []
    for name, value in [*request.headers.items(), *request.query.items()]:
        if ("time" in name.lower() or name.lower().endswith("-ts")) and value.isdigit() and len(value) >= 10:
            out.append(re.compile(re.escape(value) + r"[A-Za-z/\n]"))
    return out


def test_no_log_of_a_signed_request_of_any_market_carries_a_signature_or_secret():
    import orvane

    kept = Kept()
    saved = {}
    for name in ROOTS:
        logger = logging.getLogger(name)
        saved[name] = (logger.level, logger.propagate)
        logger.setLevel(TRACE)
        logger.propagate = False
        logger.addHandler(kept)
    markets = [m for m in orvane._markets() if m["factory"] == "built"]
    signed = {}
    recorder = markets_table.Recorder()
    try:
        with markets_table.LocalService(recorder) as local:
            before = markets_table._point_exchanges_at(local.service.rest_url)
            try:
                for market in markets:
                    for environment in markets_table.ENVIRONMENTS:
                        recorder.events.clear()
                        got = orvane._probe_market(market["text"], environment, recorder.mark)
                        if got["client_error"] is None:
                            sent = [item for kind, item in recorder.events if kind == "request"]
                            signed[market["name"]] = [r for r in sent if hidden_texts(r)]
                            break
            finally:
                markets_table._restore(before)
    finally:
        for name in ROOTS:
            logger = logging.getLogger(name)
            logger.removeHandler(kept)
            logger.setLevel(saved[name][0])
            logger.propagate = saved[name][1]

    # Every exchange sent signed requests, but Paradigm, whose secret is
    # Base64 (the probe's is not: its signer's records are tested with its
    # signing, in C++).
    exchanges = {m["text"].split("_")[0] for m in markets}
    signing = {m["text"].split("_")[0] for m in markets if signed.get(m["name"])}
    assert signing == exchanges - {"paradigm"}, sorted(signing)
    assert any("REQUEST: [" in m for m in kept.messages)  # the most verbose records were taken
    hidden = set(CREDENTIALS)
    patterns = []
    for requests in signed.values():
        for r in requests:
            hidden |= hidden_texts(r)
            patterns += payload_patterns(r)
    assert patterns
    leaks = [(text, m) for m in kept.messages for text in hidden if text in m]
    assert leaks == [], leaks[:5]
    payloads = [m for m in kept.messages if any(p.search(m) for p in patterns)]
    assert payloads == [], payloads[:5]
