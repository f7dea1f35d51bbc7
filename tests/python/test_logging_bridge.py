import logging
import subprocess
import sys
import textwrap

import pytest

import orvane
from orvane import _testing_bridge as tb

ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5


def test_submodules_are_registered():
    import orvane.manager_runtime
    import orvane.runtime
    from orvane.models import RuntimeConfig  # noqa: F401

    assert orvane.__all__ == ["models", "runtime", "manager_runtime"]
    for name in orvane.__all__:
        assert sys.modules[f"orvane.{name}"] is getattr(orvane, name)
    assert orvane.runtime.__doc__ and orvane.manager_runtime.__doc__


@pytest.mark.parametrize(
    "level, target, logger, levelno",
    [
        (INFO, "orvane::runtime", "orvane.runtime", 20),
        (ERROR, "orvane", "orvane", 40),
        (WARN, "lx_core::client::rest::exchange_client", "lx_core.client.rest.exchange_client", 30),
        (INFO, "lx_exchanges::bybit", "lx_exchanges.bybit", 20),
        (ERROR, "exchanges_ws::connector", "exchanges_ws.connector", 40),
        (DEBUG, "orvane::runtime", "orvane.runtime", 10),
        (TRACE, "lx_core", "lx_core", 5),
        (ERROR, "orvane_extra::x", None, None),  # prefix without a "::" boundary
        (ERROR, "hyper::client", None, None),
    ],
)
def test_records_are_forwarded_by_target_and_level(caplog, level, target, logger, levelno):
    caplog.set_level(1)
    for emit in (tb.log, tb.log_from_engine_thread):
        caplog.clear()
        emit(level, target, "50% done")
        # Runtimes left by earlier tests may still log from their own threads
        # (a heartbeat ending, a stream giving up); only this record counts.
        got = [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.getMessage() == "50% done"]
        assert got == ([] if logger is None else [(logger, levelno, "50% done")]), emit


def test_a_record_reaches_python_on_one_line(caplog):
    caplog.set_level(logging.INFO)
    tb.log_from_engine_thread(WARN, "orvane::one_line", 'ParsingError: {"code":\n1}\r\n')
    (record,) = [r for r in caplog.records if r.name == "orvane.one_line"]
    assert record.getMessage() == 'ParsingError: {"code":\\n1}\\r\\n'


def test_a_record_whose_text_is_not_utf8_reaches_python_with_those_bytes_escaped(caplog):
    caplog.set_level(logging.INFO)
    tb.log_bytes_from_engine_thread(WARN, "orvane::not_utf8", b"Order \xff1\xc3 kept by an earlier run, caf\xc3\xa9 \xed\xa0\x80")
    (record,) = [r for r in caplog.records if r.name == "orvane.not_utf8"]
    assert record.getMessage() == "Order \\xff1\\xc3 kept by an earlier run, caf\u00e9 \\xed\\xa0\\x80"
    assert record.levelno == logging.WARNING


def _fails_in_python(*args, **kwargs):
    raise ValueError("makeRecord broke")


@pytest.mark.parametrize(
    "method, replacement, told",
    [
        ("makeRecord", _fails_in_python, "makeRecord broke"),
        # An answer the bridge cannot take: its own failure, not Python's.
        ("isEnabledFor", lambda level: "yes", "a record could not be delivered to logging"),
    ],
)
def test_a_failure_of_the_bridge_is_told_once_as_an_unraisable(monkeypatch, method, replacement, told):
    logger = logging.getLogger("orvane.bridge_failure." + method)
    monkeypatch.setattr(logger, method, replacement, raising=False)
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    tb.log(WARN, "orvane::bridge_failure::" + method, "a record")
    monkeypatch.undo()
    mine = [u for u in seen if told in str(u.exc_value)]
    assert len(mine) == 1, [str(u.exc_value) for u in seen]
    assert "orvane logging bridge" in str(mine[0].object)


def test_record_carries_source_location(caplog):
    caplog.set_level(logging.INFO)
    tb.log_from_engine_thread(INFO, "orvane::runtime", "located")
    (record,) = caplog.records
    assert (record.filename, record.lineno) == ("engine.cpp", 7)


def test_logger_configuration_changes_apply_after_first_use(caplog):
    caplog.set_level(logging.INFO)
    tb.log(INFO, "orvane::config_change", "first")
    logging.getLogger("orvane.config_change").setLevel(logging.ERROR)
    tb.log(INFO, "orvane::config_change", "hidden")
    logging.getLogger("orvane.config_change").setLevel(logging.INFO)
    tb.log(INFO, "orvane::config_change", "second")
    assert [r.getMessage() for r in caplog.records] == ["first", "second"]


def test_records_are_made_only_for_a_logger_that_takes_their_level():
    """The engine formats a record (an INFO line of each REST request, a
    debug step) only where Python's levels let it through, and follows each
    change of those levels."""
    chosen = logging.getLogger("orvane.debug_check")
    quiet = logging.getLogger("orvane.debug_check.quiet")
    errors_only = logging.getLogger("orvane.debug_check.errors_only")
    root_level = logging.getLogger().level
    cases = [  # (level, target, enabled)
        (DEBUG, "orvane::runtime", False),
        (INFO, "orvane::runtime", False),
        (WARN, "orvane::runtime", True),
        (DEBUG, "orvane::debug_check", True),
        (DEBUG, "orvane::debug_check::deeper", True),
        (TRACE, "orvane::debug_check", False),
        (DEBUG, "orvane::debug_check::quiet", False),
        (INFO, "orvane::debug_check::quiet", True),
        (WARN, "orvane::debug_check::errors_only", False),
        (ERROR, "orvane::debug_check::errors_only", True),
        (DEBUG, "orvane_extra::debug_check", False),
    ]
    try:
        logging.getLogger().setLevel(logging.WARNING)
        assert not tb.enabled(DEBUG, "orvane::debug_check")
        chosen.setLevel(logging.DEBUG)
        quiet.setLevel(logging.INFO)
        errors_only.setLevel(logging.ERROR)
        assert [(level, target, tb.enabled(level, target)) for level, target, _ in cases] == cases
        logging.disable(logging.DEBUG)
        assert not tb.enabled(DEBUG, "orvane::debug_check")
        logging.disable(logging.ERROR)
        assert not tb.enabled(ERROR, "orvane::runtime")
        logging.disable(logging.NOTSET)
        assert tb.enabled(DEBUG, "orvane::debug_check") and tb.enabled(ERROR, "orvane::runtime")
        logging.getLogger().setLevel(logging.DEBUG)  # the root takes every tree
        assert tb.enabled(DEBUG, "lx_exchanges::bybit") and not tb.enabled(DEBUG, "orvane::debug_check::quiet")
        assert tb.enabled(INFO, "lx_core::domain::exchanges::common")
    finally:
        logging.disable(logging.NOTSET)
        chosen.setLevel(logging.NOTSET)
        quiet.setLevel(logging.NOTSET)
        errors_only.setLevel(logging.NOTSET)
        logging.getLogger().setLevel(root_level)
    assert not tb.enabled(DEBUG, "orvane::debug_check") or root_level <= logging.DEBUG


@pytest.mark.parametrize("emit", [tb.log, tb.log_from_engine_thread])
def test_records_a_logger_dropped_pass_again_once_the_configuration_lets_them(caplog, emit):
    caplog.set_level(logging.DEBUG)
    logger = logging.getLogger("orvane.gate_check")
    logger.setLevel(logging.WARNING)
    emit(INFO, "orvane::gate_check", "dropped")  # remembered as below the logger's level
    logging.disable(logging.CRITICAL)
    emit(ERROR, "orvane::gate_check", "disabled")
    logging.disable(logging.NOTSET)
    emit(ERROR, "orvane::gate_check", "error")
    emit(INFO, "orvane::gate_check", "still dropped")
    logger.setLevel(logging.INFO)
    try:
        emit(INFO, "orvane::gate_check", "info")
    finally:
        logger.setLevel(logging.NOTSET)
    assert [r.getMessage() for r in caplog.records if r.name == "orvane.gate_check"] == ["error", "info"]


def test_second_install_fails_with_import_error():
    with pytest.raises(ImportError, match="installing the logging bridge failed"):
        tb.install_logging_bridge()


def test_interpreter_exits_cleanly_while_engine_threads_use_python():
    script = textwrap.dedent(
        """
        import asyncio, logging
        from orvane import _testing_bridge as tb
        from orvane._testing_trader import backtest_trader
        logging.basicConfig(level=logging.INFO)
        # Runtimes still alive at exit: their tasks wake and log while the
        # process tears itself down.
        traders = [backtest_trader(1000.0, ["candle-1m-BTC/USDT-bybit_linear"]) for _ in range(8)]

        async def main():
            tb.log_in_background(5000)
            pending = tb.sleep_then_return(3000, 1)  # never awaited
            async def slow():
                await asyncio.sleep(30)
            blocked = tb.await_coroutine(slow())
            await asyncio.sleep(0.05)
            return pending, blocked

        keep = asyncio.run(main())
        print("exiting")
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=60,
        env={"PYTHONPATH": ":".join(sys.path)},
    )
    assert proc.returncode == 0, proc.stderr
    assert "exiting" in proc.stdout
    assert "terminate" not in proc.stderr
