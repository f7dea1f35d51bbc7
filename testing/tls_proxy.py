"""A TLS front for a loopback server, so that tests reach the fakes over
``wss://`` and ``https://`` as the engine reaches a real exchange: a
self-signed certificate for 127.0.0.1 (made with the ``openssl`` command),
and a proxy on its own thread that ends TLS and copies the bytes both ways.

The engine reads its trusted certificates once per process, when it first
opens a TLS connection, so the certificate is made once per process and
named in SSL_CERT_FILE before that (``trust_loopback_certificate()``; the
test suite's conftest calls it at start-up).

    with TlsProxy("127.0.0.1", 8080) as proxy:
        url = f"wss://127.0.0.1:{proxy.port}/ws"
"""
from __future__ import annotations

import asyncio
import atexit
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
from pathlib import Path


def make_certificate(folder: Path) -> tuple[Path, Path]:
    """A self-signed certificate for the address 127.0.0.1 and its key;
    the certificate is its own authority (give it as SSL_CERT_FILE)."""
    cert, key = folder / "loopback-cert.pem", folder / "loopback-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


_TRUSTED: tuple[Path, Path] | None = None


def trust_loopback_certificate() -> tuple[Path, Path]:
    """This process's loopback certificate and key, made on the first call,
    which also names the certificate in SSL_CERT_FILE."""
    global _TRUSTED
    if _TRUSTED is None:
        folder = Path(tempfile.mkdtemp(prefix="orvane-tls-"))
        atexit.register(shutil.rmtree, folder, True)
        _TRUSTED = make_certificate(folder)
        os.environ["SSL_CERT_FILE"] = str(_TRUSTED[0])
    return _TRUSTED


async def _copy(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while data := await reader.read(1 << 16):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


class TlsProxy:
    """Ends TLS on 127.0.0.1:<port> and forwards each connection to
    ``host:port`` in the clear."""

    def __init__(self, host: str, port: int):
        self.ca_file, key = trust_loopback_certificate()
        self._target = (host, port)
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(self.ca_file, key)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="tls-proxy", daemon=True)
        self._server: asyncio.base_events.Server | None = None
        self.port = 0

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            up_reader, up_writer = await asyncio.open_connection(*self._target)
        except OSError:
            writer.close()
            return
        await asyncio.gather(_copy(reader, up_writer), _copy(up_reader, writer))

    async def _start(self) -> int:
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=self._context)
        return self._server.sockets[0].getsockname()[1]

    def __enter__(self) -> TlsProxy:
        self._thread.start()
        self.port = asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)
        return self

    def __exit__(self, *exc) -> None:
        async def stop():
            if self._server is not None:
                self._server.close()
            current = asyncio.current_task()
            tasks = [t for t in asyncio.all_tasks() if t is not current]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
