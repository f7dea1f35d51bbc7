"""A data service that fails a backtest's set-up is named with the question,
its address, the status and its words; a 429 is waited for as its
Retry-After says and asked again, as a 5xx is."""

from __future__ import annotations

import re
import time

import pytest

from orvane.runtime import Runtime
from testing.quiet_strategy import QuietStrategy

from test_runtime import TOPIC, config, serve


class Counter(QuietStrategy):
    def __init__(self):
        self.played = 0

    async def update_ringbuffer(self, topic, rows):
        self.played += len(rows)

    async def on_backtest_complete(self, trader):
        pass


async def backtest():
    strategy = Counter()
    runtime = Runtime()
    await runtime.connect(config(), strategy)
    await runtime.setup_backtest()
    await runtime.start()
    return strategy.played


def test_a_429_is_asked_again_after_the_wait_its_retry_after_names(monkeypatch):
    async def body(service):
        service.control.fail_rest(1, status=429, body='{"error":"Too many requests"}', headers={"Retry-After": "1"})
        asked = time.monotonic()
        played = await backtest()
        return played, time.monotonic() - asked

    played, took = serve(None, body, monkeypatch)
    assert played == 6 and took >= 1.0


PAGE = "/historical_candles_normalized"
QUESTION = f"answered the question for {TOPIC} with "


@pytest.mark.parametrize("fault,said", [
    (lambda c: c.fail_rest(4, status=429, body='{"error":"Too many requests"}', headers={"Retry-After": "1"}),
     re.escape(QUESTION + '429 Too Many Requests 4 times (waited 1 s each time, as its Retry-After said): '
               '"Too many requests"')),
    (lambda c: c.fail_rest(4, status=503, body="<html><body>\n\tdown\x07</body></html>", content_type="text/html"),
     re.escape(QUESTION + "503 Service Unavailable 4 times (waited 0.2 s, 0.4 s and 0.8 s between them): its answer "
               'is an HTML page, not JSON (33 bytes, "text/html; charset=utf-8"); it starts '
               r'"<html><body>\n\tdown\u{7}</body></html>"')),
    (lambda c: c.fail_rest(1, status=200, body="<!DOCTYPE html><title>Sign in</title>" + "x" * 100,
                           content_type="text/html"),
     re.escape(QUESTION + '200 OK: its answer is an HTML page, not JSON (137 bytes, "text/html; charset=utf-8"); it '
               'starts "<!DOCTYPE html><title>Sign in</title>' + "x" * 43 + '"...')),
    # Half of the answer's text, as a whole answer: not asked again.
    (lambda c: c.cut_rest(1, "text"),
     re.escape(QUESTION + "200 OK: its answer stops short after ") + r"\d+ bytes: EOF while parsing a[ n].*"),
    # Half of it, then the connection closed: asked again.
    (lambda c: c.cut_rest(4, "connection"),
     re.escape(QUESTION + "200 OK 4 times (waited 0.2 s, 0.4 s and 0.8 s between them): its answer was cut short: ")
     + ".+"),
], ids=["429", "5xx html", "200 html", "text cut short", "connection cut short"])
def test_a_failing_data_service_is_named_with_the_question_the_status_and_its_words(fault, said, monkeypatch):
    async def body(service):
        fault(service.control)
        with pytest.raises(Exception) as refused:
            await backtest()
        return service.rest_url, str(refused.value)

    address, text = serve(None, body, monkeypatch)
    assert re.fullmatch(re.escape(f"Failed to setup backtest data: The data service at {address}{PAGE} ") + said,
                        text), text


def test_an_answer_cut_short_once_is_asked_again(monkeypatch):
    async def body(service):
        service.control.cut_rest(1, "connection")
        return await backtest()

    assert serve(None, body, monkeypatch) == 6
